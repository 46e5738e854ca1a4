/* The demo's music: a short looping melody on SPU voice 0 with a bass line
 * on voice 1. The instrument is one 16-byte ADPCM block (a triangle wave of
 * 28 samples that loops on itself), built here and uploaded into sound RAM
 * through DMA channel 4. */
#include "demo.h"

#define SPU_REG(off) REG16(0x1F801C00 + (off))
#define SPU_VOICE(v, r) SPU_REG((v) * 16 + (r))
#define SPU_KON_LO SPU_REG(0x188)
#define SPU_KOFF_LO SPU_REG(0x18C)
#define SPU_TRANSFER_ADDR SPU_REG(0x1A6)
#define DMA_SPU 4

/* Sound RAM byte address of the instrument (past the capture buffers). */
#define WAVE_ADDR 0x1000u
#define FRAMES_PER_NOTE 12

static u32 wave_block[4];

/* Pitch register values for the 28-sample wave: f * 28 * 4096 / 44100. */
enum {
    REST = 0,
    G2 = 255, A2 = 286, C3 = 340, F3 = 454, G3 = 510,
    C4 = 680, D4 = 764, E4 = 857, F4 = 908, G4 = 1019, A4 = 1144, C5 = 1361
};

static const u16 melody[32] = {
    C4, E4, G4, E4, F4, A4, G4, REST, E4, G4, C5, G4, A4, G4, E4, REST,
    D4, F4, A4, F4, E4, G4, C5, REST, G4, F4, E4, D4, C4, E4, C4, REST,
};
static const u16 bass[16] = {
    C3, C3, F3, F3, C3, C3, F3, G3, G2, G2, A2, A2, C3, G2, C3, REST,
};

static void build_wave(void)
{
    u8 *b = (u8 *)wave_block;
    int i;
    /* Filter 0, shift 1: each nibble n plays as n * 2048. */
    b[0] = 0x01;
    /* Loop start, loop end and repeat: the block plays forever. */
    b[1] = 0x07;
    for (i = 0; i < 28; i++) {
        /* Triangle: -7 .. 7 and back over 28 samples. */
        int t = i < 14 ? i : 28 - i;
        int n = t - 7;
        u8 nib = (u8)(n & 0xF);
        if (i & 1)
            b[2 + i / 2] |= (u8)(nib << 4);
        else
            b[2 + i / 2] = nib;
    }
}

static void upload_wave(void)
{
    SPU_TRANSFER_ADDR = WAVE_ADDR / 8;
    DMA_DPCR |= 1u << (4 * DMA_SPU + 3);
    DMA_MADR(DMA_SPU) = (u32)wave_block;
    DMA_BCR(DMA_SPU) = (1u << 16) | 4u;   /* one block of four words */
    DMA_CHCR(DMA_SPU) = 0x01000201u;      /* from RAM, block sync, start */
    while (DMA_CHCR(DMA_SPU) & 0x01000000u) {
    }
}

static void setup_voice(int v, u16 volume)
{
    SPU_VOICE(v, 0x0) = volume;
    SPU_VOICE(v, 0x2) = volume;
    SPU_VOICE(v, 0x6) = WAVE_ADDR / 8;
    SPU_VOICE(v, 0xE) = WAVE_ADDR / 8;
    /* Attack rate 32, decay 24 to sustain level 0x5800, held; release
     * linear at rate 48. */
    SPU_VOICE(v, 0x8) = 0x206A;
    SPU_VOICE(v, 0xA) = 0x5FCC;
}

void sound_init(void)
{
    SPU_CNT = 0;
    SPU_MAIN_VOL_L = 0;
    SPU_MAIN_VOL_R = 0;
    build_wave();
    upload_wave();
    setup_voice(0, 0x2C00);
    setup_voice(1, 0x2000);
    SPU_MAIN_VOL_L = 0x3FFF;
    SPU_MAIN_VOL_R = 0x3FFF;
    SPU_CNT = 0xC000; /* SPU on, unmuted */
}

static void play(int v, u16 pitch)
{
    SPU_KOFF_LO = (u16)(1u << v);
    if (pitch == REST)
        return;
    SPU_VOICE(v, 0x4) = pitch;
    SPU_KON_LO = (u16)(1u << v);
}

void sound_frame(u32 frame)
{
    u32 step = frame / FRAMES_PER_NOTE;
    u32 tick = frame % FRAMES_PER_NOTE;
    if (tick == 0) {
        play(0, melody[step & 31]);
        if ((step & 1) == 0)
            play(1, bass[(step >> 1) & 15]);
    } else if (tick == FRAMES_PER_NOTE - 2) {
        /* A short gap between notes. */
        SPU_KOFF_LO = 1u;
    }
}
