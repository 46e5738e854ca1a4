// Writing a state: the header, then each section framed and (in files)
// compressed, into a file or a growable memory blob.
#include <unistd.h>

#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/clock.h"
#include "core/dispatch.h"
#include "platform/file_write.h"
#include "savestate/savestate.h"
#include "savestate/state_sections.h"

namespace {

constexpr uint64_t kMemoryFirstCapacity = 256 * 1024;
constexpr uint64_t kMemoryBlobStart = 0x500000;

int grow(StateWriter* w, uint64_t need) {
    uint64_t cap = w->capacity ? w->capacity * 2 : kMemoryFirstCapacity;
    if (w->capacity && cap < w->capacity) return 0;
    while (cap < need) {
        if (cap * 2 < cap) return 0;
        cap *= 2;
    }
    void* p = std::realloc(w->buffer, cap);
    if (!p) return 0;
    w->buffer = static_cast<uint8_t*>(p);
    w->capacity = cap;
    return 1;
}

int write_section_raw(StateWriter* w, uint32_t type, uint32_t encoding, const void* head, size_t head_len,
                      const void* data, uint64_t len) {
    const SaveStateSection s{type, encoding, head_len + len};
    return state_writer_append(w, &s, sizeof s) && state_writer_append(w, head, head_len) &&
           state_writer_append(w, data, len);
}

// The batched cycles go into the clock before it is stored; they may run
// device events, which then belong to the stored machine.
void commit_batched_cycles() { cpu_charge_cycles(0); }

// Devices are stepped lazily, so they may lag the clock. A load takes the
// devices to be at the stored clock, so they are brought up to it before
// anything is stored; otherwise the lag would be lost at every load.
void bring_devices_to_clock() {
    commit_batched_cycles();
    cpu_sync_devices();
    savestate_host_before_save();
}

int write_one(StateWriter* w, const StateSectionDef& def, const CpuContext* ctx) {
    const size_t size = def.size();
    if (def.direct) return state_writer_section(w, def.type, def.direct(), size);
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (!buf) return 0;
    int ok = def.save(buf, size, ctx) && state_writer_section(w, def.type, buf, size);
    std::free(buf);
    return ok;
}

}  // namespace

uint32_t savestate_codegen_hash() {
    const PsxGeneratedTables* t = dispatch_tables();
    return t ? t->codegen_hash : 0;
}

int state_writer_append(StateWriter* w, const void* data, uint64_t len) {
    if (!w) return 0;
    if (len == 0) return 1;
    if (!data) return 0;
    if (w->file) {
        if (std::fwrite(data, 1, len, w->file) != len) return 0;
        w->size += len;
        return 1;
    }
    if (w->size + len < w->size) return 0;
    if (w->capacity < w->size + len && !grow(w, w->size + len)) return 0;
    std::memcpy(w->buffer + w->size, data, len);
    w->size += len;
    return 1;
}

int state_writer_section(StateWriter* w, uint32_t type, const void* data, uint64_t len) {
    if (!w || (!data && len)) return 0;
    if (!w->no_compress && len >= kStateCompressMin && len <= 0xFFFFFFFFu) {
        const uLong bound = compressBound(uLong(len));
        uint8_t* buf = static_cast<uint8_t*>(std::malloc(bound + 4));
        if (buf) {
            const uint32_t raw = uint32_t(len);
            std::memcpy(buf, &raw, 4);
            uLongf out = bound;
            const int rc = compress2(buf + 4, &out, static_cast<const Bytef*>(data), uLong(len), 1);
            int ok = -1;
            if (rc == Z_OK) ok = write_section_raw(w, type, 1, buf, out + 4, nullptr, 0);
            std::free(buf);
            if (ok >= 0) return ok;
        }
    }
    return write_section_raw(w, type, 0, nullptr, 0, data, len);
}

int savestate_write(StateWriter* w, const CpuContext* ctx, uint32_t bios_word, uint32_t entry_word) {
    const SaveStateHeader h{kStateMagic, kStateVersion,       bios_word, entry_word, savestate_codegen_hash(),
                            PSX_RUNTIME_ABI_TAG, PSX_CODEGEN_VERSION, kStateSectionCount, 0};
    if (!state_writer_append(w, &h, sizeof h)) return 0;
    bring_devices_to_clock();
    const uint32_t* order = state_section_write_order();
    for (uint32_t i = 0; i < kStateSectionCount; ++i) {
        if (order[i] == 6) commit_batched_cycles();
        const StateSectionDef* def = state_section(order[i]);
        if (!def || !write_one(w, *def, ctx)) return 0;
    }
    return 1;
}

// The compressed state is made in memory and handed whole to the one file
// writer, so the slot is replaced only by a complete file and a link
// planted beside it is never written through.
int savestate_write_file(const CpuContext* ctx, uint32_t bios_word, uint32_t entry_word, const char* path,
                         const char* stale, std::string* error) {
    if (!path || !*path) {
        if (error) *error = "no state file name";
        return 0;
    }
    StateWriter w{nullptr, nullptr, 0, 0, 0};
    int ok = savestate_write(&w, ctx, bios_word, entry_word);
    if (!ok && error) *error = std::string(path) + ": the machine state could not be put together";
    const auto drop_stale = [stale] { return !stale || !*stale || ::unlink(stale) == 0 || errno == ENOENT; };
    ok = ok && platform_replace_file(path, w.buffer, size_t(w.size), drop_stale, error);
    std::free(w.buffer);
    return ok;
}

int savestate_write_memory(const CpuContext* ctx, uint32_t bios_word, uint32_t entry_word, uint8_t** out,
                           size_t* out_size) {
    if (!out || !out_size) return 0;
    *out = nullptr;
    *out_size = 0;
    StateWriter w{nullptr, static_cast<uint8_t*>(std::malloc(kMemoryBlobStart)), 0, kMemoryBlobStart, 1};
    if (!w.buffer) return 0;
    if (!savestate_write(&w, ctx, bios_word, entry_word)) {
        std::free(w.buffer);
        return 0;
    }
    *out = w.buffer;
    *out_size = size_t(w.size);
    return 1;
}
