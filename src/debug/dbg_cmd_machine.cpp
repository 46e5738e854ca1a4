// Machine-state and memory commands: the frame, the CPU registers, guest
// memory through the memory map, the interrupt controller, the root
// counters, the device event horizon, the vertical-blank counts, the BIOS
// image and the game options. Every value is read from the machine itself
// at the poll point, with the guest stopped.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/game_options.h"
#include "core/dispatch.h"
#include "core/irq.h"
#include "core/memory.h"
#include "core/timers.h"
#include "debug/dbg_commands.h"
#include "debug/dbg_core.h"
#include "debug/services/dbg.h"
#include "devices/cdrom.h"
#include "devices/dma.h"
#include "devices/sio.h"
#include "gpu/gpu.h"
#include "host/services/diag.h"
#include "psx_runtime.h"

namespace {

constexpr int32_t kMaxReadLen = 2 * 1024 * 1024;
constexpr int32_t kMaxWords = 256;
constexpr size_t kHexArg = 32;

// Forces a request into 1..limit, so a count of 0 or below still yields one item and no buffer
// size is worked out from a negative number. With limit 256, -5 gives 1, 16 stays 16 and 5000
// gives 256.
int32_t clamp_count(int32_t value, int32_t limit) {
    if (value < 1) return 1;
    return value > limit ? limit : value;
}

// "addr" as a hex argument; answers the error and returns 0 when absent.
int required_hex(int32_t id, const char* line, const char* key, const char* missing, uint32_t* out) {
    int found = 0;
    *out = dbg_arg_hex(line, key, kHexArg, &found);
    // The error reply has already gone out when this returns 0, so a caller must return at once
    // without replying again.
    if (!found) dbg_reply_error(id, missing);
    return found;
}

}  // namespace

void dbg_cmd_frame(int32_t id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"frame\":%u}", id, uint32_t(host_frame_count));
}

void dbg_cmd_get_registers(int32_t id, const char*) {
    const CpuContext* c = dbg_cpu_context();
    if (!c) {
        dbg_reply_error(id, "no cpu");
        return;
    }
    // The 32 registers take at most 13 characters each, 416 in all, and the fixed members a few
    // hundred more. That keeps n below kSize; past it, kSize - size_t(n) would wrap to a huge
    // size.
    constexpr size_t kSize = 4096;
    char* out = static_cast<char*>(std::malloc(kSize));
    if (!out) {
        dbg_reply_error(id, "alloc failed");
        return;
    }
    int n = std::snprintf(out, kSize, "{\"id\":%d,\"ok\":true,\"frame\":%u,\"gpr\":[", id, uint32_t(host_frame_count));
    for (int i = 0; i < 32; ++i)
        n += std::snprintf(out + n, kSize - size_t(n), "%s\"0x%08X\"", i ? "," : "", c->gpr[i]);
    std::snprintf(out + n, kSize - size_t(n),
                  "],\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"cop0_sr\":\"0x%08X\",\"cop0_cause\":\"0x%08X\","
                  "\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                  c->hi, c->lo, c->cop0[PSX_COP0_SR], c->cop0[PSX_COP0_CAUSE], c->cop0[PSX_COP0_EPC], irq_get_stat(),
                  irq_get_mask(), c->pc);
    dbg_reply_text(out);
    std::free(out);
}

// read_ram and dump_ram: len guest bytes from addr through the memory map
// (I/O addresses read as the guest would, side effects included), as
// lower-case hex; addresses wrap at 32 bits.
void dbg_cmd_read_ram(int32_t id, const char* line) {
    uint32_t addr = 0;
    if (!required_hex(id, line, "addr", "missing addr", &addr)) return;
    const int32_t len = clamp_count(dbg_arg_int(line, "len", 1), kMaxReadLen);
    // Two digits per byte, plus 256 bytes for the members around them and the terminator: 288
    // bytes for len 16. The digit loop has no bounds check of its own, so it relies on this sum.
    const size_t size = 2 * size_t(len) + 256;
    char* out = static_cast<char*>(std::malloc(size));
    if (!out) {
        dbg_reply_error(id, "alloc failed");
        return;
    }
    static const char kDigits[] = "0123456789abcdef";
    int n = std::snprintf(out, size, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", id, addr, len);
    char* p = out + n;
    for (int32_t i = 0; i < len; ++i) {
        // The mask keeps both halves of the byte valid as indexes into kDigits. A byte of 0xA7
        // becomes 'a' then '7'.
        const uint32_t b = mem_read8(addr + uint32_t(i)) & 0xFFu;
        *p++ = kDigits[b >> 4];
        *p++ = kDigits[b & 15];
    }
    // Three bytes are copied: the quote, the brace and the string terminator, which nothing has
    // written after the digits.
    std::memcpy(p, "\"}", 3);
    dbg_reply_text(out);
    std::free(out);
}

// Both arguments must be present before anything is stored. Only the low byte of val is used, so
// 0x1234 writes 0x34.
void dbg_cmd_write_ram(int32_t id, const char* line) {
    uint32_t addr = 0, val = 0;
    if (!required_hex(id, line, "addr", "missing addr", &addr)) return;
    if (!required_hex(id, line, "val", "missing val", &val)) return;
    mem_write8(addr, val & 0xFFu);
    dbg_reply_ok(id);
}

void dbg_cmd_mem_words(int32_t id, const char* line) {
    uint32_t addr = 0;
    if (!required_hex(id, line, "addr", "missing addr", &addr)) return;
    const int32_t count = clamp_count(dbg_arg_int(line, "count", 16), kMaxWords);
    // Each word gets 32 bytes though it prints at most 13 characters, and the 8 spare slots add
    // 256 bytes for the header and the closing. For 16 words that is 768 bytes.
    const size_t size = (size_t(count) + 8) * 32;
    char* out = static_cast<char*>(std::malloc(size));
    if (!out) {
        dbg_reply_error(id, "oom");
        return;
    }
    int n = std::snprintf(out, size, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"words\":[", id, addr);
    // Words are 4 bytes apart and the sum is unsigned, so a range that passes 0xFFFFFFFF goes on
    // from 0.
    for (int32_t i = 0; i < count; ++i)
        n += std::snprintf(out + n, size - size_t(n), "%s\"0x%08X\"", i ? "," : "",
                           mem_read32(addr + 4u * uint32_t(i)));
    std::snprintf(out + n, size - size_t(n), "]}");
    dbg_reply_text(out);
    std::free(out);
}

void dbg_cmd_irq_state(int32_t id, const char*) {
    const CpuContext* c = dbg_cpu_context();
    // Without a CPU context sr is 0, so IEc, IM2 and BEV print 0 while the controller's registers
    // are still reported; get_registers answers an error instead.
    const uint32_t sr = c ? c->cop0[PSX_COP0_SR] : 0;
    const uint32_t stat = irq_get_stat(), mask = irq_get_mask();
    // pending keeps just the raised sources that the mask lets through: stat 0x05 with mask 0x04
    // gives 0x04. The CPU takes an interrupt from the controller only if IEc and IM2, bits 0 and
    // 10 of SR, are set as well. An sr of 0x00400401 prints 1 for IEc, IM2 and BEV.
    dbg_reply("{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pending\":\"0x%08X\","
              "\"cop0_sr\":\"0x%08X\",\"IEc\":%d,\"IM2\":%d,\"BEV\":%d,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\"}",
              id, stat, mask, stat & mask, sr, int(sr & 1u), int((sr >> 10) & 1u), int((sr >> 22) & 1u),
              dma_get_dpcr(), dma_get_dicr());
}

void dbg_cmd_timers_state(int32_t id, const char*) {
    uint16_t counts[3], targets[3];
    uint32_t modes[3], extra[3], frac[3];
    timer_save(counts, modes, targets, extra, frac);
    // An entry takes about 100 characters at its widest values, so three of them and the header
    // stay within 512 bytes.
    char out[512];
    int n = std::snprintf(out, sizeof out, "{\"id\":%d,\"ok\":true,\"timers\":[", id);
    for (int ch = 0; ch < 3; ++ch)
        n += std::snprintf(out + n, sizeof out - size_t(n),
                           "%s{\"ch\":%d,\"counter\":%u,\"mode\":\"0x%04X\",\"target\":%u,\"irq_line\":%d,\"frac\":%u}",
                           ch ? "," : "", ch, unsigned(counts[ch]), modes[ch], unsigned(targets[ch]),
                           int32_t(extra[ch]), frac[ch]);
    std::snprintf(out + n, sizeof out - size_t(n), "]}");
    dbg_reply_text(out);
}

void dbg_cmd_cycles_to_next_event(int32_t id, const char*) {
    // The mask is read once and handed to the four devices, so their distances are worked out for
    // the same mask that the reply prints as i_mask.
    const uint32_t mask = irq_get_mask();
    dbg_reply("{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"cycles_to_next_event\":%u,"
              "\"timers\":%u,\"cdrom\":%u,\"dma\":%u,\"sio\":%u}",
              id, irq_get_stat(), mask, irq_cycles_to_next_event(), timer_cycles_to_irq(mask),
              cdrom_cycles_to_next_event(mask), dma_cycles_to_next_event(mask), sio_cycles_to_next_event(mask));
}

void dbg_cmd_vblank_rate(int32_t id, const char*) {
    IrqCheckCounters checks{};
    irq_check_counters(&checks);
    // gpu_get_doff_stats gives two groups of figures in one call; pmin, pmax and pcnt are needed
    // as outputs but stay out of the reply.
    int32_t dmin = 0, dmax = 0, pmin = 0, pmax = 0;
    uint32_t dcnt = 0, pcnt = 0, pollhack = 0;
    gpu_get_doff_stats(&dmin, &dmax, &dcnt, &pmin, &pmax, &pcnt, &pollhack);
    dbg_reply("{\"id\":%d,\"ok\":true,\"cycle_paced_raise\":%llu,\"delivered\":%llu,\"pollhack_raise\":%u,"
              "\"doff_min\":%d,\"doff_max\":%d,\"doff_cnt\":%u}",
              id, static_cast<unsigned long long>(irq_vblank_count()),
              static_cast<unsigned long long>(checks.deliveries_vblank), pollhack, dmin, dmax, dcnt);
}

// The compiled-in identity of the active BIOS module against the image
// actually loaded. Before a module registers, the identity is empty and
// match is 0.
void dbg_cmd_bios_info(int32_t id, const char*) {
    const CompiledModuleInfo* info = dispatch_module_info();
    // kNone is static, so it is all zeros, and the match test below recognises "no module" by its
    // address.
    static const CompiledModuleInfo kNone{};
    if (!info) info = &kNone;
    // The names are compiled in, but escaped all the same: a reply stays
    // JSON whatever a module was built with.
    char name[160] = "", digest[160] = "";
    size_t at = 0;
    dbg_json_escape(name, sizeof name, &at, info->name ? info->name : "");
    at = 0;
    dbg_json_escape(digest, sizeof digest, &at, info->digest ? info->digest : "");
    // image_hash packs two sums: the CRC in the low 32 bits and the word sum in the high 32.
    // 0x1122334455667788 splits into crc 55667788 and word sum 11223344.
    const uint32_t crc = uint32_t(info->image_hash), wordsum = uint32_t(info->image_hash >> 32);
    const uint32_t loaded = mem_bios_word_sum();
    char out[1024];
    // match compares word sums alone; the digest and the CRC are printed as compiled in. The kNone
    // test is needed because a loaded sum of 0 would otherwise equal the empty identity's 0 and
    // report a match.
    std::snprintf(out, sizeof out,
                  "{\"id\":%d,\"ok\":true,\"image_id\":\"%s\",\"sha256\":\"%s\",\"crc32\":\"%08X\",\"size\":%u,"
                  "\"bundled\":%d,\"kbless_ram_lo\":\"0x%X\",\"kbless_ram_hi\":\"0x%X\",\"kbless_rom_off\":\"0x%X\","
                  "\"shell_entry_phys\":\"0x%X\",\"deliver_event_ret\":\"0x%X\",\"image_wordsum\":\"%08X\","
                  "\"loaded_wordsum\":\"%08X\",\"match\":%d}\n",
                  id, name, digest, crc, info->rom_size, info->open_flag ? 1 : 0, info->kernel_ram_start,
                  info->kernel_ram_end, info->kernel_rom_offset, info->shell_anchor, info->deliver_event_anchor,
                  wordsum, loaded, (info != &kNone && loaded == wordsum) ? 1 : 0);
    dbg_reply_text(out);
}

// The options object is written into 3,072 bytes; a longer one is written
// again into a buffer of its whole length rather than cut, since a cut
// object would not be JSON.
void dbg_cmd_game_options(int32_t id, const char*) {
    char small[3072];
    // need is the length of the whole object without its terminator, or negative on failure. So
    // 3,071 is the longest that fits small, and 3,072 already takes the second pass.
    const int need = cfg_options_status_json(small, sizeof small);
    char* text = small;
    char* big = nullptr;
    if (need < 0) {
        dbg_reply_error(id, "game options unavailable");
        return;
    }
    if (size_t(need) >= sizeof small) {
        big = static_cast<char*>(std::malloc(size_t(need) + 1));
        if (!big) {
            dbg_reply_error(id, "oom");
            return;
        }
        cfg_options_status_json(big, size_t(need) + 1);
        text = big;
    }
    // An empty text becomes {}, because a "go" member with no value would break the JSON.
    dbg_reply("{\"id\":%d,\"ok\":true,\"go\":%s}", id, text[0] ? text : "{}");
    std::free(big);
}
