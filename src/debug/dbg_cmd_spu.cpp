// SPU and audio commands: SPU registers and counters, the 24 voices, raw
// SPU RAM, the voice-event and audio-event rings, tap and host-output
// statistics, and a tap written out as a WAV file into the dump folder.
// Their error replies carry the key "err".
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "debug/dbg_cmd_devices.h"
#include "debug/dbg_core.h"
#include "debug/dbg_devices_util.h"
#include "debug/dbg_dump.h"
#include "devices/spu.h"

using namespace dbg_dev;

namespace {

// Turns SPU state into JSON replies. A command copies a snapshot, counters or ring entries out of
// the SPU, then formats them. Replies of a fixed shape go straight to dbg_reply, while those of
// varying length grow in a Text that is sent once its closing brackets are in. The request id is
// echoed first, and optional arguments fall back to defaults. The commands keep no state between
// calls.
constexpr int32_t kSpuRamMax = 4096;
// Upper limit for "count" in dbg_cmd_spu_events. One SpuEvent is allocated per requested entry
// before the ring is read, so this also bounds the allocation.
constexpr int32_t kSpuEventsMax = 4096;
constexpr int32_t kAudioEventsMax = 8192;
// Shared by three failures: a name that is empty or refused by dbg_dump_resolve, a negative tap,
// and a negative result from the writer. The client cannot tell them apart from the text.
constexpr const char* kWavFailed = "dump failed (bad tap/path or empty ring)";

// The text goes into the JSON string unescaped, so it must hold no quotes, backslashes or control
// characters. The callers here pass fixed strings.
void reply_err(int32_t id, const char* text) { dbg_reply("{\"id\":%d,\"ok\":false,\"err\":\"%s\"}", id, text); }

// The table position is the event code, so the order of the names must follow the codes: 5 gives
// "IRQ". Code 0 and codes past the table give "?", and the bound grows with the table when a name
// is added.
const char* voice_event_name(uint8_t kind) {
    static const char* const names[] = {"?", "KEYON", "KEYOFF", "END_STOP", "END_LOOP", "IRQ"};
    return kind < sizeof names / sizeof names[0] ? names[kind] : "?";
}

// Works as voice_event_name does, for the audio-event ring: code 10 gives "SINK_DROP" and 11 gives
// "?".
const char* audio_event_name(uint16_t kind) {
    static const char* const names[] = {"?",    "REG",     "RENDER",  "SKIP",    "UNDERRUN", "MUTE",
                                        "UNMUTE", "CD_PUSH", "DMA",     "XA_ZERO", "SINK_DROP"};
    return kind < sizeof names / sizeof names[0] ? names[kind] : "?";
}

}  // namespace

// Joins two separate reads: the mixer's counters and volumes come from SpuMixStats, the register
// masks and reverb, capture and sweep state from SpuRegSnapshot.
void dbg_cmd_spu_status(int32_t id, const char*) {
    SpuMixStats m;
    spu_get_debug_status(&m);
    SpuRegSnapshot r;
    spu_get_register_snapshot(&r);
    // The arguments must stay in the order of the keys. The masks cut values to the printed width:
    // 24 bits for one bit per voice, 20 for SPU addresses, 12 for the capture position.
    // "sweep_main" is 1 when either main channel is sweeping.
    dbg_reply("{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"active_mask\":\"0x%06X\",\"main_l\":%d,\"main_r\":%d,"
              "\"cd_l\":%d,\"cd_r\":%d,\"key_on_count\":%u,\"render_frames\":%llu,\"nonzero_frames\":%llu,"
              "\"last_peak\":%d,\"peak\":%d,\"cd_frames\":%u,\"cd_push_frames\":%llu,\"cd_overflow_frames\":%llu,"
              "\"cd_underflow_frames\":%llu,\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\","
              "\"endx\":\"0x%06X\",\"irq_flag\":%u,\"irq_addr\":\"0x%05X\",\"reverb_on\":%u,"
              "\"reverb_mbase\":\"0x%05X\",\"reverb_cur\":\"0x%05X\",\"capture_pos\":\"0x%03X\","
              "\"noise_lfsr\":\"0x%04X\",\"sweep_l_mask\":\"0x%06X\",\"sweep_r_mask\":\"0x%06X\",\"sweep_main\":%u}",
              id, unsigned(m.spucnt), m.voices_on & 0xFFFFFFu, int(m.main_left), int(m.main_right),
              int(m.cd_vol_left), int(m.cd_vol_right), uint32_t(m.keyon_count),
              static_cast<unsigned long long>(m.frames_mixed), static_cast<unsigned long long>(m.nonsilent_frames),
              m.last_peak, m.highest_peak, m.cd_fifo_fill, static_cast<unsigned long long>(m.cd_pushed),
              static_cast<unsigned long long>(m.cd_dropped), static_cast<unsigned long long>(m.cd_underruns),
              r.pitch_mod & 0xFFFFFFu, r.noise_on & 0xFFFFFFu, r.reverb_on & 0xFFFFFFu, r.endx & 0xFFFFFFu,
              unsigned(r.irq_flag), r.irq_address & 0xFFFFFu, unsigned(r.reverb_enabled), r.reverb_base & 0xFFFFFu,
              r.reverb_addr & 0xFFFFFu, uint32_t(r.capture_pos) & 0xFFFu, unsigned(r.noise_level),
              r.sweep_left_mask & 0xFFFFFFu, r.sweep_right_mask & 0xFFFFFFu,
              unsigned(r.main_sweep_left || r.main_sweep_right));
}

// Sends the shared registers first, from one snapshot, then one object per voice, each fetched by
// its own spu_get_voice_info call.
void dbg_cmd_spu_voices(int32_t id, const char*) {
    SpuRegSnapshot r;
    spu_get_register_snapshot(&r);
    Text t;
    t.add("{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"main_l\":\"0x%04X\",\"main_r\":\"0x%04X\",\"kon\":\"0x%06X\","
          "\"koff\":\"0x%06X\",\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\",\"endx\":\"0x%06X\","
          "\"active_mask\":\"0x%06X\",\"voices\":[",
          id, unsigned(r.spucnt), unsigned(r.main_vol_left), unsigned(r.main_vol_right), r.kon & 0xFFFFFFu,
          r.koff & 0xFFFFFFu, r.pitch_mod & 0xFFFFFFu, r.noise_on & 0xFFFFFFu, r.reverb_on & 0xFFFFFFu,
          r.endx & 0xFFFFFFu, r.voices_on & 0xFFFFFFu);
    for (int v = 0; v < 24; ++v) {
        SpuVoiceInfo i;
        spu_get_voice_info(v, &i);
        // regs[3] and repeat_reg count in units of 8 bytes, so they are multiplied by 8 to give
        // byte addresses: 0x0200 prints as "0x01000". addr and repeat_addr are printed without
        // scaling. The envelope level passes through uint16_t so that it stays within four hex
        // digits.
        t.add("%s{\"v\":%d,\"active\":%d,\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\",\"pitch\":\"0x%04X\","
              "\"start\":\"0x%05X\",\"loop\":\"0x%05X\",\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\","
              "\"cur_addr\":\"0x%05X\",\"repeat_addr\":\"0x%05X\",\"flags\":\"0x%02X\",\"sample_idx\":%d,"
              "\"phase\":\"0x%04X\",\"env\":\"0x%04X\",\"env_phase\":%d,\"vol_cur_l\":%d,\"vol_cur_r\":%d}",
              v ? "," : "", v, i.on, unsigned(i.regs[0]), unsigned(i.regs[1]), unsigned(i.regs[2]),
              (uint32_t(i.regs[3]) * 8u) & 0xFFFFFu, (uint32_t(i.repeat_reg) * 8u) & 0xFFFFFu, unsigned(i.regs[4]),
              unsigned(i.regs[5]), uint32_t(i.addr) & 0xFFFFFu, uint32_t(i.repeat_addr) & 0xFFFFFu,
              unsigned(i.block_flags), i.pos, uint32_t(i.pitch_counter) & 0xFFFFu, unsigned(uint16_t(i.env_level)),
              int(i.env_phase), int(i.vol_left), int(i.vol_right));
    }
    t.add("]}");
    dbg_reply_text(t.s.c_str());
}

// Reads into a stack buffer of kSpuRamMax bytes, which is why the length is clamped before the
// read. "len" in the reply is the number of bytes spu_read_ram returned, which is also how many
// the hex text covers.
void dbg_cmd_spu_ram(int32_t id, const char* line) {
    const uint32_t addr = uint32_t(dbg_arg_int(line, "addr", 0));
    const int32_t len = clamp_count(dbg_arg_int(line, "len", 16), kSpuRamMax);
    uint8_t bytes[kSpuRamMax];
    const size_t n = spu_read_ram(addr, bytes, size_t(len));
    Text t;
    t.add("{\"id\":%d,\"ok\":true,\"addr\":\"0x%05X\",\"len\":%u,\"hex\":\"", id, addr, unsigned(n));
    t.hex(bytes, n, true);
    t.add("\"}");
    dbg_reply_text(t.s.c_str());
}

// Sizes the vector to the clamped count and lets the ring fill it. Only the first got entries are
// formatted, since the rest of the vector holds no events. "total" comes from spu_event_count,
// "count" is what this reply carries.
void dbg_cmd_spu_events(int32_t id, const char* line) {
    const int32_t count = clamp_count(dbg_arg_int(line, "count", 256), kSpuEventsMax);
    std::vector<SpuEvent> events(static_cast<size_t>(count));
    const size_t got = spu_get_events(events.data(), events.size());
    Text t;
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"events\":[", id,
          static_cast<unsigned long long>(spu_event_count()), unsigned(got));
    for (size_t i = 0; i < got; ++i) {
        const SpuEvent& e = events[i];
        t.add("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"v\":%d,\"pitch\":\"0x%04X\",\"addr\":\"0x%05X\","
              "\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\",\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\"}",
              i ? "," : "", static_cast<unsigned long long>(e.seq), e.frame, voice_event_name(e.type), int(e.voice),
              unsigned(e.pitch), uint32_t(e.addr) & 0xFFFFFu, unsigned(e.adsr1), unsigned(e.adsr2),
              unsigned(e.vol_left), unsigned(e.vol_right));
    }
    t.add("]}");
    dbg_reply_text(t.s.c_str());
}

void dbg_cmd_spu_events_reset(int32_t id, const char*) {
    spu_clear_events();
    dbg_reply("{\"id\":%d,\"ok\":true}\n", id);
}

// Builds one object from two sources: the SPU's own statistics for the three taps and the render
// calls, then the host's output statistics under "out".
void dbg_cmd_audio_stats(int32_t id, const char*) {
    SpuAudioStats a;
    spu_get_audio_stats(&a);
    Text t;
    t.add("{\"id\":%d,\"ok\":true,\"taps\":[", id);
    // The position is the tap number. The same index picks the counters and is passed to
    // spu_tap_rate, so a new order here would mislabel the figures.
    static const char* const names[] = {"spu_out", "cd_in", "host"};
    for (uint32_t i = 0; i < 3; ++i)
        t.add("%s{\"name\":\"%s\",\"frames\":%llu,\"nonzero\":%llu,\"audible\":%llu,\"peak\":%d,\"rate\":%u}",
              i ? "," : "", names[i], static_cast<unsigned long long>(a.pushed[i]),
              static_cast<unsigned long long>(a.nonsilent[i]), static_cast<unsigned long long>(a.loud[i]), a.peak[i],
              uint32_t(spu_tap_rate(i)));
    // A low-water mark never set reads as 0.
    const uint32_t lowater = a.render_extra_min == 0xFFFFFFFFu ? 0 : a.render_extra_min;
    // Closes the tap array but leaves the outer object open, because the "out" part below still
    // has to be added.
    t.add("],\"pump_calls\":%llu,\"pump_skips\":%llu,\"underruns\":%llu,\"queue_hiwater\":%u,\"queue_lowater\":%u,"
          "\"mutes\":%llu,\"unmutes\":%llu,\"events_total\":%llu",
          static_cast<unsigned long long>(a.renders), static_cast<unsigned long long>(a.skips),
          static_cast<unsigned long long>(a.underruns), a.render_extra_max, lowater,
          static_cast<unsigned long long>(a.mutes), static_cast<unsigned long long>(a.unmutes),
          static_cast<unsigned long long>(a.events));
    // These zeros are what the reply shows when the host supplies no audio_stats callback: active
    // 0, mode "bridge-pull", and zero for the rate, fill and drops.
    double fill = 0, target = 0, correction = 0;
    uint64_t underruns = 0, drops = 0;
    int legacy = 0, rate = 0;
    const int active =
        g_host.audio_stats ? g_host.audio_stats(&fill, &target, &underruns, &drops, &correction, &legacy, &rate) : 0;
    // The two closing braces end "out" and then the whole reply.
    t.add(",\"out\":{\"active\":%d,\"mode\":\"%s\",\"host_rate\":%d,\"fill_ms\":%.1f,\"target_ms\":%.1f,"
          "\"underruns\":%llu,\"overflow_drops\":%llu,\"correction\":%.5f}}",
          active, legacy ? "legacy-push" : "bridge-pull", rate, fill, target,
          static_cast<unsigned long long>(underruns), static_cast<unsigned long long>(drops), correction);
    dbg_reply_text(t.s.c_str());
}

// Checks the name, resolves it to a path in the dump folder, writes the file, and answers with the
// frames written. A result of 0 frames counts as success; only a negative one is an error.
void dbg_cmd_audio_wav(int32_t id, const char* line) {
    char name[kDebugDumpNameMax + 1];
    if (!dbg_arg_str(line, "path", name, sizeof name)) return reply_err(id, "missing path");
    const int32_t tap = dbg_arg_int(line, "tap", 0);
    // The defaults -1 and 0 are handed to spu_tap_write_wav unchanged, and that function decides
    // what they select.
    const int64_t start = arg_i64(line, "start", -1);
    const int64_t count = arg_i64(line, "count", 0);
    // The file goes into the dump folder under the plain name given.
    std::filesystem::path path;
    std::string why;
    if (!name[0] || !dbg_dump_resolve(name, &path, &why)) return reply_err(id, kWavFailed);
    // A negative tap must be caught before the cast, because -1 would become tap number
    // 4294967295.
    const int64_t frames = tap < 0 ? -1 : spu_tap_write_wav(uint32_t(tap), path.c_str(), start, count);
    if (frames < 0) return reply_err(id, kWavFailed);
    dbg_reply("{\"id\":%d,\"ok\":true,\"tap\":%d,\"frames\":%lld,\"rate\":%u,\"tap_total\":%llu}", id, tap,
              static_cast<long long>(frames), uint32_t(spu_tap_rate(uint32_t(tap))),
              static_cast<unsigned long long>(spu_tap_frame_count(uint32_t(tap))));
}

// Follows the same steps as dbg_cmd_spu_events, with its own ring and limit. "smp" is the frame
// count of tap 0, the one named "spu_out" in the audio statistics, and places an event on that
// tap's timeline. "a" and "b" are printed as unpadded hex.
void dbg_cmd_audio_events(int32_t id, const char* line) {
    const int32_t count = clamp_count(dbg_arg_int(line, "count", 256), kAudioEventsMax);
    std::vector<SpuAudioEvent> events(static_cast<size_t>(count));
    const size_t got = spu_get_audio_events(events.data(), events.size());
    Text t;
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"events\":[", id,
          static_cast<unsigned long long>(spu_audio_event_count()), unsigned(got));
    for (size_t i = 0; i < got; ++i) {
        const SpuAudioEvent& e = events[i];
        t.add("%s{\"seq\":%llu,\"smp\":%llu,\"frame\":%u,\"kind\":\"%s\",\"a\":\"0x%X\",\"b\":\"0x%X\"}", i ? "," : "",
              static_cast<unsigned long long>(e.seq), static_cast<unsigned long long>(e.tap0_frames), e.frame,
              audio_event_name(e.type), uint32_t(e.value), e.extra);
    }
    t.add("]}");
    dbg_reply_text(t.s.c_str());
}
