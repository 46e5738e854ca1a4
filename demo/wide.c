/* Markers beyond the left and right edges of the 4:3 view. */
#include "wide.h"

#include "cube.h"

#define MARKERS 8
#define RTPS "0x4A080001"

#define CTC2(reg, v) __asm__ volatile("ctc2 %0, $" #reg : : "r"((u32)(v)))
#define MTC2(reg, v) __asm__ volatile("mtc2 %0, $" #reg : : "r"((u32)(v)))
#define MFC2(reg, v) __asm__ volatile("mfc2 %0, $" #reg "\n\tnop" : "=r"(v))
#define CMD(word) __asm__ volatile("nop\n\tnop\n\t.word " word : : : "memory")

/* World x of the markers: four on each side, all outside the 4:3 view at
 * the row's depth (screen x = 160 + 0.32 x, so |x| above 516). */
static const s16 marker_x[MARKERS] = {-710, -650, -590, -530, 530, 590, 650, 710};
static const u32 marker_colour[MARKERS] = {
    0x2040E0F0u, 0x2040C0F0u, 0x2040A0F0u, 0x204080F0u, 0x20F08040u, 0x20F0A040u, 0x20F0C040u, 0x20F0E040u,
};

static u32 xy(s32 x, s32 y)
{
    return ((u32)(y & 0xFFFF) << 16) | (u32)(x & 0xFFFF);
}

u32 *wide_frame(u32 *at, u32 **last, u32 frame)
{
    /* No rotation; the row lies 1000 units away, 60 below the eye. */
    CTC2(0, 0x1000);
    CTC2(1, 0);
    CTC2(2, 0x1000);
    CTC2(3, 0);
    CTC2(4, 0x1000);
    CTC2(5, 0);
    CTC2(6, 60);
    CTC2(7, 1000);
    CTC2(24, 160u << 16);
    CTC2(25, 120u << 16);
    s32 bob = (s32)((frame >> 2) & 7) - 4;
    for (u32 i = 0; i < MARKERS; i++) {
        MTC2(0, xy(marker_x[i], bob * 4));
        MTC2(1, 0);
        CMD(RTPS);
        u32 sxy;
        MFC2(14, sxy);
        s32 sx = (s16)(sxy & 0xFFFF), sy = (s16)(sxy >> 16);
        if (!on_screen_x(sx))
            continue;
        if (*last)
            **last = (**last & 0xFF000000u) | ((u32)at & 0x00FFFFFFu);
        *last = at;
        at[0] = (5u << 24) | 0x00FFFFFFu;
        at[1] = 0x28000000u | (marker_colour[i] & 0xFFFFFFu);
        at[2] = xy(sx - 5, sy - 5);
        at[3] = xy(sx + 5, sy - 5);
        at[4] = xy(sx - 5, sy + 5);
        at[5] = xy(sx + 5, sy + 5);
        at += 6;
    }
    /* The cube's fixed registers back for the cube (it sets its own
     * rotation every frame). */
    cube_init();
    return at;
}
