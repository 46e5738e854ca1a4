// The SPU's save-state block: registers, voices, transfer, interrupt,
// noise, reverb and capture state as a packed little-endian stream of
// 3,120 bytes, followed by the CD audio still queued for the mix when there
// is any. Sound RAM is its own section. A block whose
// addresses or positions lie outside their ranges is refused, so a damaged
// state never makes the mixer index outside sound RAM or a voice's block.
#include "devices/spu_internal.h"

#include <vector>

#include "savestate/services/state_cursor.h"

namespace {

using namespace spu_detail;

constexpr size_t kBlockSize = 3120;

// One field list for both directions: the writer puts each field, the
// reader gets it (failing once the stream runs short).
struct Put {
    StateCursor c;
    bool ok = true;
    void u8(uint8_t& v) { ok = state_put_u8(&c, v) && ok; }
    void u16(uint16_t& v) { ok = state_put_u16(&c, v) && ok; }
    void i16(int16_t& v) { ok = state_put_u16(&c, uint16_t(v)) && ok; }
    void u32(uint32_t& v) { ok = state_put_u32(&c, v) && ok; }
    void i32(int32_t& v) { ok = state_put_u32(&c, uint32_t(v)) && ok; }
};

struct Get {
    StateReadCursor c;
    bool ok = true;
    void u8(uint8_t& v) { ok = state_get_u8(&c, &v) && ok; }
    void u16(uint16_t& v) { ok = state_get_u16(&c, &v) && ok; }
    void i16(int16_t& v) {
        uint16_t x = 0;
        ok = state_get_u16(&c, &x) && ok;
        v = int16_t(x);
    }
    void u32(uint32_t& v) { ok = state_get_u32(&c, &v) && ok; }
    void i32(int32_t& v) {
        uint32_t x = 0;
        ok = state_get_u32(&c, &x) && ok;
        v = int32_t(x);
    }
};

template <typename Io>
void fields(Io& io, SpuState& s) {
    for (uint16_t& r : s.regs) io.u16(r);
    for (int v = 0; v < kSpuVoices; ++v) {
        SpuVoice& x = s.voices[v];
        io.i32(x.on);
        io.i32(x.addr);
        io.i32(x.repeat_addr);
        for (int k = 0; k < 28; ++k) io.i16(x.samples()[k]);
        for (int k = 0; k < 3; ++k) io.i16(x.history()[k]);
        io.i32(x.pos);
        io.i32(x.pitch_counter);
        io.i16(x.s1);
        io.i16(x.s2);
        io.u8(x.block_flags);
        io.i16(x.env_level);
        io.i32(x.env_counter);
        io.u8(x.env_phase);
        for (LiveVolume& lv : s.voice_volume[v]) {
            io.i16(lv.level);
            io.i32(lv.counter);
        }
    }
    io.u32(s.transfer_addr);
    io.i32(s.keyon_count);
    io.u32(s.endx);
    io.u32(s.kon_latch);
    io.u32(s.koff_latch);
    io.u8(s.irq_flag);
    io.u16(s.noise_level);
    io.i32(s.noise_timer);
    io.i32(s.reverb_addr);
    io.u8(s.reverb_phase);
    io.i32(s.reverb_in[0]);
    io.i32(s.reverb_in[1]);
    io.i32(s.reverb_out[0]);
    io.i32(s.reverb_out[1]);
    io.i32(s.capture_pos);
    for (LiveVolume& lv : s.main_volume) {
        io.i16(lv.level);
        io.i32(lv.counter);
    }
}

bool in_ram(int32_t a) { return a >= 0 && uint32_t(a) < kSpuRamSize; }

// Every loaded value that later indexes memory or a table.
bool plausible(const SpuState& s) {
    for (const SpuVoice& v : s.voices) {
        if ((v.on != 0 && v.on != 1) || !in_ram(v.addr) || !in_ram(v.repeat_addr)) return false;
        if (v.pos < 0 || v.pos > 28 || v.pitch_counter < 0 || v.env_phase > kRelease) return false;
        if (v.env_level < 0 || v.env_counter < 0 || v.env_counter >= 0x8000) return false;
    }
    if (s.transfer_addr >= kSpuRamSize || s.endx >> kSpuVoices) return false;
    if (!in_ram(s.reverb_addr) || (s.reverb_addr & 1) || s.reverb_phase > 1) return false;
    if (s.capture_pos < 0 || s.capture_pos > 0x3FE || (s.capture_pos & 1)) return false;
    return s.irq_flag <= 1;
}

}  // namespace

// The block: the fixed fields (3,120 bytes), then, only while CD audio is
// queued for the mix, its frame count and the frames themselves, so that a
// load plays on with what the saved run had queued.
size_t spu_state_size() {
    const uint32_t queued = spu_cd_audio_fill();
    return kBlockSize + (queued ? 4 + size_t(queued) * 4 : 0);
}

size_t spu_state_max_size() { return kBlockSize + 4 + size_t(spu_cd_audio_capacity()) * 4; }

void spu_save_state(uint8_t* buffer) {
    if (!buffer) return;
    Put p{{buffer, buffer + kBlockSize, 0}};
    SpuState copy = g_spu;
    fields(p, copy);
    const uint32_t queued = spu_cd_audio_fill();
    if (!queued) return;
    std::vector<StereoSample> frames(queued);
    spu_cd_audio_copy(frames.data(), queued);
    Put tail{{buffer + kBlockSize, buffer + kBlockSize + 4 + size_t(queued) * 4, 0}};
    uint32_t n = queued;
    tail.u32(n);
    for (StereoSample& f : frames) {
        tail.i16(f.left);
        tail.i16(f.right);
    }
}

int spu_load_state(const uint8_t* buffer, size_t size) {
    if (!buffer || size < kBlockSize) return 0;
    Get g{{buffer, buffer + kBlockSize}};
    SpuState loaded = g_spu;
    fields(g, loaded);
    if (!g.ok || g.c.cur != g.c.end || !plausible(loaded)) return 0;
    std::vector<StereoSample> frames;
    if (size != kBlockSize) {
        Get tail{{buffer + kBlockSize, buffer + size}};
        uint32_t n = 0;
        tail.u32(n);
        if (!tail.ok || n == 0 || size - kBlockSize - 4 != size_t(n) * 4) return 0;
        frames.resize(n);
        for (StereoSample& f : frames) {
            tail.i16(f.left);
            tail.i16(f.right);
        }
        if (!tail.ok) return 0;
    }
    if (!spu_cd_audio_restore(frames.data(), uint32_t(frames.size()))) return 0;
    g_spu = loaded;
    return 1;
}
