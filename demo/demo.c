/* The demo game: an animated scene drawn every frame through a GPU DMA
 * linked list (a rectangle fill, gouraud triangle and quad, a flat quad, a
 * textured sprite and a small flat rectangle), paced by the BIOS's
 * vertical-blank event. Counts its frames at DEMO_FRAME_COUNTER. */
#include "demo.h"
#include "cube.h"
#include "wide.h"

#define TEX_X 640
#define TEX_Y 0
#define PACKET_WORDS 256

static u32 packets[2][PACKET_WORDS];

/* sin(i * 2pi / 64) * 64, one period. */
static const s16 sine[64] = {
    0,   6,   12,  19,  24,  30,  36,  41,  45,  49,  53,  56,  59,  61,  63,  64,
    64,  64,  63,  61,  59,  56,  53,  49,  45,  41,  36,  30,  24,  19,  12,  6,
    0,   -6,  -12, -19, -24, -30, -36, -41, -45, -49, -53, -56, -59, -61, -63, -64,
    -64, -64, -63, -61, -59, -56, -53, -49, -45, -41, -36, -30, -24, -19, -12, -6,
};

static s32 sin64(u32 i)
{
    return sine[i & 63];
}

static s32 cos64(u32 i)
{
    return sine[(i + 16) & 63];
}

static u32 xy(s32 x, s32 y)
{
    return ((u32)(y & 0xFFFF) << 16) | (u32)(x & 0xFFFF);
}

void gp0(u32 w)
{
    while (!(GPU_STAT & GPUSTAT_READY_CMD)) {
    }
    GPU_GP0 = w;
}

/* A 16x16 15-bit texture: a checkerboard of orange and teal with a white
 * border, written to VRAM through the GP0 port. */
static void upload_texture(void)
{
    gp0(0x01000000u); /* clear the texture cache */
    gp0(0xA0000000u);
    gp0(xy(TEX_X, TEX_Y));
    gp0(xy(16, 16));
    for (u32 y = 0; y < 16; y++) {
        for (u32 x = 0; x < 16; x += 2) {
            u32 px[2];
            for (u32 k = 0; k < 2; k++) {
                u32 cx = x + k;
                if (cx == 0 || cx == 15 || y == 0 || y == 15)
                    px[k] = 0x7FFF;
                else if (((cx >> 2) ^ (y >> 2)) & 1)
                    px[k] = (31u) | (16u << 5);
                else
                    px[k] = (4u) | (20u << 5) | (20u << 10);
            }
            GPU_GP0 = px[0] | (px[1] << 16);
        }
    }
}

/* Appends one packet to the list being built; returns the next free word. */
static u32 *packet(u32 *at, u32 **last, const u32 *words, u32 n)
{
    if (*last)
        **last = (**last & 0xFF000000u) | ((u32)at & 0x00FFFFFFu);
    *last = at;
    at[0] = (n << 24) | 0x00FFFFFFu;
    for (u32 i = 0; i < n; i++)
        at[1 + i] = words[i];
    return at + 1 + n;
}

u32 *demo_packet(u32 *at, u32 **last, const u32 *words, u32 n)
{
    return packet(at, last, words, n);
}

static u32 *build_frame(u32 *buf, u32 frame)
{
    u32 *at = buf, *last = 0;
    u32 shade = (frame & 63) < 32 ? (frame & 31) : 31 - (frame & 31);
    s32 cx = 160, cy = 120;

    /* Background fill, slowly pulsing blue. */
    u32 fill[3] = {0x02000000u | ((40u + shade * 2u) << 16) | (8u << 8) | 8u, xy(0, 0),
                   xy(320, 240)};
    at = packet(at, &last, fill, 3);

    /* Texture page for the sprite: 15-bit direct at (640, 0), drawing
     * to the displayed area allowed. */
    u32 mode[1] = {0xE1000000u | (TEX_X / 64) | (2u << 7) | (1u << 10)};
    at = packet(at, &last, mode, 1);

    /* Gouraud triangle spinning around the centre. */
    u32 a = frame;
    u32 tri[6] = {
        0x300000FFu,            xy(cx + sin64(a) * 90 / 64, cy - cos64(a) * 90 / 64),
        0x0000FF00u,            xy(cx + sin64(a + 21) * 90 / 64, cy - cos64(a + 21) * 90 / 64),
        0x00FF0000u,            xy(cx + sin64(a + 43) * 90 / 64, cy - cos64(a + 43) * 90 / 64),
    };
    at = packet(at, &last, tri, 6);

    /* Gouraud quad bobbing in the top-left corner. */
    s32 qy = 20 + sin64(frame * 2) / 8;
    u32 quad[8] = {0x3800FFFFu, xy(16, qy),      0x00FF00FFu, xy(80, qy),
                   0x00FFFF00u, xy(16, qy + 48), 0x00FFFFFFu, xy(80, qy + 48)};
    at = packet(at, &last, quad, 8);

    /* Flat quad sliding along the bottom. */
    s32 fx = 20 + (s32)((frame * 2) % 240);
    u32 flat[5] = {0x28206080u, xy(fx, 200), xy(fx + 40, 200), xy(fx, 224),
                   xy(fx + 40, 224)};
    at = packet(at, &last, flat, 5);

    /* Textured 16x16 sprite circling the triangle. */
    u32 sprite[3] = {0x7C808080u,
                     xy(cx - 8 + cos64(frame * 3) * 110 / 64, cy - 8 + sin64(frame * 3) * 70 / 64),
                     0x00000000u};
    at = packet(at, &last, sprite, 3);

    /* Small flat rectangle blinking in the top-right corner. */
    u32 rect[3] = {(frame & 16) ? 0x60FFFFFFu : 0x600000FFu, xy(280, 16), xy(24, 12)};
    at = packet(at, &last, rect, 3);

    /* The square of the code overlay loaded from the disc. */
    at = overlay_frame(at, &last, frame);

    /* Markers beyond the 4:3 edges, shown only by a widened edge test. */
    at = wide_frame(at, &last, frame);

    /* The GTE cube, sorted through its own ordering table. */
    at = cube_frame(at, &last, frame);
    at = pad_frame_packets(at, &last);
    (void)at;
    return buf;
}

static void send_list(const u32 *head)
{
    while (DMA_CHCR(DMA_GPU) & 0x01000000u) {
    }
    GPU_GP1 = 0x04000002u; /* DMA direction: CPU to GP0 */
    DMA_MADR(DMA_GPU) = (u32)head & 0x00FFFFFFu;
    DMA_BCR(DMA_GPU) = 0;
    DMA_CHCR(DMA_GPU) = 0x01000401u; /* linked list, from RAM, start */
}

static void setup_display(void)
{
    GPU_GP1 = 0x08000001u; /* 320x240, 15-bit, NTSC */
    GPU_GP1 = 0x06C60260u;
    GPU_GP1 = 0x07040010u;
    GPU_GP1 = 0x05000000u;
    gp0(0xE3000000u);
    gp0(0xE4000000u | (239u << 10) | 319u);
    gp0(0xE5000000u);
    GPU_GP1 = 0x03000000u;
}

/* A second guest thread: the main loop hands it one turn per frame, it
 * counts the turn and hands control back. */
#define MAIN_THREAD 0xFF000000u
static u32 worker_stack[256];

static void worker_main(void)
{
    for (;;) {
        DEMO_WORKER_TURNS = DEMO_WORKER_TURNS + 1;
        ChangeThread(MAIN_THREAD);
    }
}

static void demo_main(void)
{
    u32 worker;
    u32 vsync;
    DEMO_FRAME_COUNTER = 0;
    EnterCriticalSection();
    vsync = OpenEvent(0xF2000003u, 0x0002, 0x2000, 0);
    EnableEvent(vsync);
    DMA_DPCR |= 1u << (4 * DMA_GPU + 3);
    setup_display();
    I_MASK |= 1u << IRQ_VBLANK;
    ExitCriticalSection();
    if (movie_init())
        while (movie_frame())
            while (!TestEvent(vsync)) {
            }
    upload_texture();
    cube_init();
    sound_init();
    pad_card_init();
    text_init();
    overlay_init(); /* reads the disc before the music takes the drive */
    cdaudio_init();
    DEMO_WORKER_TURNS = 0;
    worker = OpenThread((u32)worker_main, (u32)&worker_stack[252], 0);
    DEMO_STATE = DEMO_STATE_MAIN_LOOP;

    for (u32 frame = 0;; frame++) {
        send_list(build_frame(packets[frame & 1], frame));
        sound_frame(frame);
        text_frame();
        cdaudio_frame(frame);
        ChangeThread(worker);
        while (!TestEvent(vsync)) {
        }
        DEMO_FRAME_COUNTER = frame + 1;
    }
}

__attribute__((section(".text.start"))) void _start(void)
{
    DEMO_STATE = 0;
    demo_main();
}
