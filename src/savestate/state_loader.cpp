// Loading a state. Every section is read, inflated and size-checked before
// the first one touches the machine; the owners' own checks run as their
// blocks are applied, and the resume pc is judged against the machine they
// give, so a copy of the running machine is taken first and put back when
// an owner or the resume pc refuses. After a load that is taken the copy is
// kept for the load's trial (load_trial.cpp).
#include <unistd.h>

#include <zlib.h>

#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/codepage.h"
#include "core/dispatch.h"
#include "platform/file_read.h"
#include "savestate/savestate.h"
#include "savestate/state_sections.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

StateLoadTiming g_last_timing{};

struct StagedSection {
    const StateSectionDef* def;
    const uint8_t* data;
    size_t size;
    std::vector<uint8_t> inflated;
};

// Appends one reason (at most 96 characters) behind a comma.
void add_reason(char* out, size_t cap, const char* fmt, ...) {
    if (!out || cap == 0) return;
    char one[97];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(one, sizeof one, fmt, ap);
    va_end(ap);
    size_t used = std::strlen(out);
    if (used + 1 >= cap) return;
    if (used) {
        out[used++] = ',';
        out[used] = '\0';
    }
    std::snprintf(out + used, cap - used, "%s", one);
}

uint32_t u32_at(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::string g_load_error;
uint8_t* g_before = nullptr;
size_t g_before_size = 0;

std::string vformat(const char* fmt, va_list ap) {
    char text[256];
    std::vsnprintf(text, sizeof text, fmt, ap);
    return text;
}

std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    return text;
}

// Records why the load is refused; false, for the caller to return.
bool refuse(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    g_load_error = vformat(fmt, ap);
    va_end(ap);
    return false;
}

// Walks, inflates and checks the sections of a blob whose header passed.
// Sections of types the machine does not have are stepped over without
// being inflated. Each type the machine has may come once, and nothing is
// inflated beyond what its owner can take back, so a hostile file costs at
// most the machine's own size in memory.
bool stage(const uint8_t* blob, size_t size, uint32_t count, std::vector<StagedSection>* out, double* inflate_ms) {
    size_t off = kStateHeaderBytes;
    uint32_t mask = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (size - off < kStateSectionHeaderBytes)
            return refuse("truncated: section %u of %u starts at byte %zu of a %zu-byte file", i + 1, count, off, size);
        SaveStateSection h;
        std::memcpy(&h, blob + off, sizeof h);
        off += kStateSectionHeaderBytes;
        const StateSectionDef* def = state_section(h.type);
        const auto what = [&] {
            return def ? format("section %u (%s)", h.type, def->name) : format("section %u", h.type);
        };
        if (h.length > kStateMaxBytes || h.length > size - off)
            return refuse("truncated: %s says %" PRIu64 " bytes, the file has %zu left", what().c_str(), h.length,
                          size - off);
        if (h.encoding != 0 && h.encoding != 1)
            return refuse("%s has an unknown encoding %u", what().c_str(), h.encoding);
        StagedSection s{def, blob + off, size_t(h.length), {}};
        off += size_t(h.length);
        if (!def) continue;
        if (mask & (1u << h.type)) return refuse("%s appears twice", what().c_str());
        const size_t most = def->max_size ? def->max_size() : def->size();
        if (h.encoding == 1) {
            if (h.length <= 3) return refuse("%s: compressed payload of %" PRIu64 " bytes", what().c_str(), h.length);
            const uint32_t raw = u32_at(s.data);
            if (raw == 0 || raw > most)
                return refuse("%s inflates to %u bytes, more than the %zu it can hold", what().c_str(), raw, most);
            const Clock::time_point t = Clock::now();
            s.inflated.resize(raw);
            uLongf got = raw;
            const int rc = uncompress(s.inflated.data(), &got, s.data + 4, uLong(h.length - 4));
            *inflate_ms += ms_since(t);
            if (rc != Z_OK)
                return refuse("%s: compressed data is damaged (%s)", what().c_str(),
                              rc == Z_BUF_ERROR ? "longer than stated or cut short" : zError(rc));
            if (got != raw)
                return refuse("%s inflates to %lu bytes, not the %u stated", what().c_str(),
                              static_cast<unsigned long>(got), raw);
            s.data = s.inflated.data();
            s.size = raw;
        } else if (s.size > most) {
            return refuse("%s: %zu bytes, more than the %zu it can hold", what().c_str(), s.size, most);
        }
        if (def->size_ok && !def->size_ok(s.size))
            return refuse("%s: %zu bytes is not a size it takes", what().c_str(), s.size);
        if (const char* why = def->unusable ? def->unusable(s.data, s.size) : nullptr)
            return refuse("%s: %s", what().c_str(), why);
        mask |= 1u << h.type;
        out->push_back(std::move(s));
    }
    if ((mask & kStateRequiredMask) != kStateRequiredMask) {
        std::string missing;
        for (uint32_t t = 1; t < 32; ++t) {
            if (!(kStateRequiredMask & (1u << t)) || (mask & (1u << t))) continue;
            if (!missing.empty()) missing += ", ";
            missing += format("%u (%s)", t, state_section(t) ? state_section(t)->name : "?");
        }
        return refuse("missing section%s %s", missing.find(',') == std::string::npos ? "" : "s", missing.c_str());
    }
    return true;
}

// Why a resume pc is no restart point at all (savestate_resume_pc_ok).
const char* no_restart_point(uint32_t pc) {
    if (pc == 0) return "null";
    if (pc & 3) return "not word-aligned";
    if (pc == kExceptionSentinel) return "the exception-return address";
    if (pc == 0x80000000u || pc == 0x80000080u || pc == 0xBFC00180u) return "an exception vector";
    return "inside a BIOS function, where no compiled one starts";
}

// Why the machine just loaded cannot go on at the resume pc its CPU section
// holds; empty when it can. The first dispatch there is judged as the
// dispatcher would make it, so a state admitted here runs, and one refused
// names the section that holds the cause: the pc (1), the code words (2)
// or the bitmap that decides which code the interpreter takes (14).
std::string resume_problem(const CpuContext* ctx) {
    const uint32_t pc = ctx->pc;
    if (!savestate_resume_pc_ok(pc))
        return format("section 1 (CPU): resume pc=0x%08X is no place to go on from (%s)", pc, no_restart_point(pc));
    const DispatchResumeCheck c = dispatch_resume_check(ctx, pc);
    if (c.verdict == kResumeRuns) return "";
    // Where the stubs the dispatcher follows from the resume pc lead.
    const std::string at = c.stubs ? format("0x%08X (where resume pc=0x%08X leads)", c.pc, pc)
                                   : format("resume pc=0x%08X", pc);
    const uint32_t phys = c.pc & 0x1FFFFFFFu;
    switch (c.verdict) {
    case kResumeInterpRefuses:
        return format("section 2 (RAM): the interpreter cannot run the word 0x%08X at 0x%08X, the first it meets at %s",
                      c.bad_word, c.bad_pc, at.c_str());
    case kResumeKernelChanged:
        return format("section 2 (RAM): the kernel code at %s no longer matches the BIOS ROM, and nothing else runs "
                      "there",
                      at.c_str());
    case kResumeEndsRun: return format("section 1 (CPU): the dispatch of %s ends the run", at.c_str());
    case kResumeStubsLoop: return format("section 1 (CPU): resume pc=0x%08X leads from stub to stub", pc);
    case kResumeNoRestartPoint: return format("section 1 (CPU): nothing can run at %s", at.c_str());
    default: break;
    }
    if (phys < 0x200000u && !mem_needs_interp(phys))
        return format("section 14 (%s): it marks page %u of %s unwritten, and no compiled code starts there",
                      state_section(14)->name, phys >> 12, at.c_str());
    return format("section 1 (CPU): no code starts at %s", at.c_str());
}

int apply_one(const StagedSection& s, CpuContext* ctx, StateLoadTiming* t) {
    const Clock::time_point start = Clock::now();
    const int ok = s.def->load(s.data, s.size, ctx);
    const double ms = ms_since(start);
    switch (s.def->timing) {
    case 1: t->ram += ms; break;
    case 2: t->vram += ms; break;
    case 3: t->spuram += ms; break;
    default: t->other += ms; break;
    }
    return ok;
}

// Puts a blob this program wrote itself back without any checks.
void restore(const uint8_t* blob, size_t size, CpuContext* ctx) {
    std::vector<StagedSection> sections;
    double unused = 0;
    StateLoadTiming t{};
    stage(blob, size, kStateSectionCount, &sections, &unused);
    for (const StagedSection& s : sections) apply_one(s, ctx, &t);
    mem_after_ram_restore();
}

}  // namespace

int savestate_parse_header(const uint8_t* blob, size_t size, SaveStateHeader* out) {
    if (!blob || !out || size < kStateHeaderBytes || size > kStateMaxBytes) return 0;
    std::memcpy(out, blob, sizeof *out);
    return 1;
}

int savestate_check_header(const uint8_t* blob, size_t size, uint32_t bios_word, uint32_t entry_word,
                           char* reasons, size_t capacity) {
    if (reasons && capacity) reasons[0] = '\0';
    if (!blob || size < kStateHeaderBytes) {
        add_reason(reasons, capacity, "missing_or_truncated");
        return 0;
    }
    if (size > kStateMaxBytes) {
        add_reason(reasons, capacity, "too_large");
        return 0;
    }
    SaveStateHeader h;
    if (!savestate_parse_header(blob, size, &h)) {
        add_reason(reasons, capacity, "header_parse");
        return 0;
    }
    bool ok = true;
    auto bad = [&](bool mismatch) { return mismatch ? (ok = false, true) : false; };
    if (bad(h.magic != kStateMagic)) add_reason(reasons, capacity, "magic=%08X(want %08X)", h.magic, kStateMagic);
    if (bad(h.version != kStateVersion))
        add_reason(reasons, capacity, "version=%u(want %u..%u)", h.version, kStateVersion, kStateVersion);
    if (bad(h.bios_word != bios_word)) add_reason(reasons, capacity, "bios=%08X(want %08X)", h.bios_word, bios_word);
    if (bad(h.entry_word != entry_word))
        add_reason(reasons, capacity, "entry=%08X(want %08X)", h.entry_word, entry_word);
    const uint32_t hash = savestate_codegen_hash();
    if (bad(h.codegen_hash != hash))
        add_reason(reasons, capacity, "codegen_hash=%08X(want %08X)", h.codegen_hash, hash);
    if (bad(h.abi_tag != PSX_RUNTIME_ABI_TAG))
        add_reason(reasons, capacity, "abi_tag=%d(want %d)", int(h.abi_tag), int(PSX_RUNTIME_ABI_TAG));
    if (bad(h.codegen_version != PSX_CODEGEN_VERSION))
        add_reason(reasons, capacity, "codegen_ver=%u(want %u)", h.codegen_version, PSX_CODEGEN_VERSION);
    return ok ? 1 : 0;
}

int savestate_apply_section(uint32_t type, const uint8_t* payload, size_t size, CpuContext* ctx) {
    const StateSectionDef* def = state_section(type);
    if (!def) return 1;  // a type this machine does not have
    if (!payload && size) return 0;
    if (def->size_ok && !def->size_ok(size)) return 0;
    return def->load(payload, size, ctx);
}

int savestate_apply_blob(const uint8_t* blob, size_t size, uint32_t bios_word, uint32_t entry_word,
                         CpuContext* ctx) {
    const Clock::time_point start = Clock::now();
    g_load_error.clear();
    char reasons[256];
    if (!savestate_check_header(blob, size, bios_word, entry_word, reasons, sizeof reasons)) {
        std::fprintf(stderr, "boot_state: reject — %s\n", reasons[0] ? reasons : "unknown");
        g_load_error = reasons[0] ? reasons : "unknown";
        return 0;
    }
    SaveStateHeader h;
    savestate_parse_header(blob, size, &h);
    StateLoadTiming t{};
    std::vector<StagedSection> sections;
    if (!stage(blob, size, h.section_count, &sections, &t.inflate)) return 0;

    uint8_t* backup = nullptr;
    size_t backup_size = 0;
    if (!savestate_write_memory(ctx, bios_word, entry_word, &backup, &backup_size))
        return refuse("no memory to keep the running machine while loading");
    for (const StagedSection& s : sections) {
        if (!apply_one(s, ctx, &t)) {
            g_load_error = format("section %u (%s): the device refused its block", s.def->type, s.def->name);
            restore(backup, backup_size, ctx);
            std::free(backup);
            return 0;
        }
    }
    // The code tracking that depends on RAM starts afresh before the resume
    // pc is judged: verdicts kept from the running machine's RAM say nothing
    // of the loaded one's. A state the machine cannot resume does not
    // replace the running one.
    mem_after_ram_restore();
    if (std::string why = resume_problem(ctx); !why.empty()) {
        g_load_error = why;
        restore(backup, backup_size, ctx);
        std::free(backup);
        return 0;
    }
    // Kept for the load's trial (savestate_take_machine_before_load).
    std::free(g_before);
    g_before = backup;
    g_before_size = backup_size;
    t.total = ms_since(start);
    g_last_timing = t;
    std::fprintf(stderr,
                 "savestate: load_timing read=0.0 inflate=%.1f apply_ram=%.1f apply_vram=%.1f apply_spuram=%.1f "
                 "apply_other=%.1f total=%.1f ms (file=%zu)\n",
                 t.inflate, t.ram, t.vram, t.spuram, t.other, t.total, size);
    return 1;
}

int boot_state(const char* path, uint32_t bios_word, uint32_t entry_word, CpuContext* ctx) {
    g_load_error.clear();
    uint64_t size = 0;
    std::string error;
    const int fd = path ? platform_open_regular(path, UINT64_MAX, &size, &error) : -1;
    if (fd < 0) {
        // A directory, pipe or device in the slot's place is not "missing".
        const std::string why = path ? platform_not_regular_reason(path) : "does not exist";
        if (!path || why == "does not exist") {
            std::fprintf(stderr, "boot_state: reject — missing %s\n", path ? path : "(null)");
            g_load_error = "missing";
        } else {
            g_load_error = why.empty() || why.rfind("not accessible", 0) == 0 ? (why.empty() ? error : why)
                                                                              : "not a regular file: " + why;
            std::fprintf(stderr, "boot_state: reject — %s: %s\n", path, g_load_error.c_str());
        }
        return 0;
    }
    if (size < kStateHeaderBytes || size > kStateMaxBytes) {
        std::fprintf(stderr, "boot_state: reject — bad size %ld for %s\n", long(size), path);
        g_load_error = size < kStateHeaderBytes ? format("truncated: %ld bytes, shorter than a header", long(size))
                                                : format("%ld bytes, more than the %" PRIu64 " a state can have",
                                                         long(size), kStateMaxBytes);
        close(fd);
        return 0;
    }
    std::vector<uint8_t> blob(size);
    const int64_t got = platform_pread_all(fd, blob.data(), size, 0);
    close(fd);
    if (got != int64_t(size)) return refuse("read error");
    return savestate_apply_blob(blob.data(), blob.size(), bios_word, entry_word, ctx);
}

const char* savestate_load_error() { return g_load_error.c_str(); }

uint8_t* savestate_take_machine_before_load(size_t* size) {
    uint8_t* blob = g_before;
    if (size) *size = blob ? g_before_size : 0;
    g_before = nullptr;
    g_before_size = 0;
    return blob;
}

void savestate_restore_machine(const uint8_t* blob, size_t size, CpuContext* ctx) {
    if (blob && size && ctx) restore(blob, size, ctx);
}

StateLoadTiming savestate_last_load_timing() { return g_last_timing; }
