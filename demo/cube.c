/* A rotating, lit cube drawn through the geometry engine: per face RTPT
 * projects three corners, NCLIP drops faces turned away, RTPS projects the
 * fourth corner, AVSZ4 gives the face's depth for the ordering table and
 * NCDS lights its colour from the rotated normal. Screen positions and the
 * lit colour go into the packet with swc2, so the words the GPU reads are
 * the engine's own (and the precision tracking follows them there). */
#include "cube.h"

#define OT_LEN 16
#define FACE_WORDS 6 /* header, colour, four corners */
#define SIZE 100     /* half edge in model units */

/* Command words: cop2 | sf (bit 19) | lm (bit 10) | command. */
#define RTPS "0x4A080001"
#define RTPT "0x4A080030"
#define NCLIP "0x4A000006"
#define AVSZ4 "0x4A00002E"
#define NCDS "0x4A080413"

#define CTC2(reg, v) __asm__ volatile("ctc2 %0, $" #reg : : "r"((u32)(v)))
#define MTC2(reg, v) __asm__ volatile("mtc2 %0, $" #reg : : "r"((u32)(v)))
#define CMD(word) __asm__ volatile("nop\n\tnop\n\t.word " word : : : "memory")
#define SWC2(reg, p) __asm__ volatile("swc2 $" #reg ", 0(%0)" : : "r"(p) : "memory")

static u32 ot[2][OT_LEN];
static u32 faces[2][6][FACE_WORDS];

/* sin(i * 2pi / 64) * 4096. */
static const s16 sin4096[64] = {
    0,     401,   799,   1189,  1567,  1931,  2276,  2598,  2896,  3166,  3406,  3612,  3784,
    3920,  4017,  4076,  4096,  4076,  4017,  3920,  3784,  3612,  3406,  3166,  2896,  2598,
    2276,  1931,  1567,  1189,  799,   401,   0,     -401,  -799,  -1189, -1567, -1931, -2276,
    -2598, -2896, -3166, -3406, -3612, -3784, -3920, -4017, -4076, -4096, -4076, -4017, -3920,
    -3784, -3612, -3406, -3166, -2896, -2598, -2276, -1931, -1567, -1189, -799,  -401,
};

/* Corners: bit 0 is +x, bit 1 +y (down on screen), bit 2 +z (away). */
static u32 corner_xy(u32 v)
{
    s32 x = (v & 1) ? SIZE : -SIZE, y = (v & 2) ? SIZE : -SIZE;
    return ((u32)(y & 0xFFFF) << 16) | (u32)(x & 0xFFFF);
}

static u32 corner_z(u32 v)
{
    return (u32)(((v & 4) ? SIZE : -SIZE) & 0xFFFF);
}

/* Each face seen from outside: top-left, top-right, bottom-left,
 * bottom-right; its outward normal (1.0 = 0x1000) and colour. */
static const u8 face_corners[6][4] = {
    {0, 1, 2, 3}, {5, 4, 7, 6}, {4, 0, 6, 2}, {1, 5, 3, 7}, {4, 5, 0, 1}, {2, 3, 6, 7},
};
static const s16 face_normal[6][3] = {
    {0, 0, -0x1000}, {0, 0, 0x1000}, {-0x1000, 0, 0}, {0x1000, 0, 0}, {0, -0x1000, 0}, {0, 0x1000, 0},
};
static const u32 face_colour[6] = {
    0xE04040, 0x40E040, 0x4040E0, 0xE0E040, 0x40E0E0, 0xE040E0, /* 0xBBGGRR */
};

static s32 mul12(s32 a, s32 b)
{
    return (a * b) >> 12;
}

static u32 pair(s32 lo, s32 hi)
{
    return ((u32)(hi & 0xFFFF) << 16) | (u32)(lo & 0xFFFF);
}

void cube_init(void)
{
    /* No translation in x and y; the screen centre of the cube; projection
     * distance; no depth cue; ZSF4 spreads the depths over the table. */
    CTC2(5, 0);
    CTC2(6, 0);
    CTC2(7, 800);
    CTC2(24, 240u << 16);
    CTC2(25, 124u << 16);
    CTC2(26, 320);
    CTC2(27, 0);
    CTC2(28, 0);
    CTC2(30, 16);
    /* White light at 3/4, ambient 1/4, no far colour. */
    CTC2(13, 0x400);
    CTC2(14, 0x400);
    CTC2(15, 0x400);
    CTC2(16, 0x0C00);
    CTC2(17, 0x0C000000);
    CTC2(18, 0);
    CTC2(19, 0x0C00);
    CTC2(20, 0);
    CTC2(21, 0);
    CTC2(22, 0);
    CTC2(23, 0);
}

u32 *cube_frame(u32 *at, u32 **last, u32 frame)
{
    u32 *table = ot[frame & 1];
    u32(*f)[FACE_WORDS] = faces[frame & 1];
    s32 ca = sin4096[(frame + 16) & 63], sa = sin4096[frame & 63];
    s32 cb = sin4096[((frame >> 1) + 16) & 63], sb = sin4096[(frame >> 1) & 63];
    /* R = Rx(b) * Ry(a). */
    s32 r[3][3] = {
        {ca, 0, sa},
        {mul12(sb, sa), cb, -mul12(sb, ca)},
        {-mul12(cb, sa), sb, mul12(cb, ca)},
    };
    /* The light comes from the upper left front: L = l^T R lights the
     * model-space normals. */
    static const s32 light[3] = {-0x93C, -0x93C, -0x93C};
    s32 l[3];
    for (u32 j = 0; j < 3; j++)
        l[j] = mul12(light[0], r[0][j]) + mul12(light[1], r[1][j]) + mul12(light[2], r[2][j]);

    CTC2(0, pair(r[0][0], r[0][1]));
    CTC2(1, pair(r[0][2], r[1][0]));
    CTC2(2, pair(r[1][1], r[1][2]));
    CTC2(3, pair(r[2][0], r[2][1]));
    CTC2(4, r[2][2]);
    CTC2(8, pair(l[0], l[1]));
    CTC2(9, pair(l[2], 0));
    CTC2(10, 0);
    CTC2(11, 0);
    CTC2(12, 0);

    /* Far entries are drawn first: the list runs from the last entry down. */
    for (u32 i = 0; i < OT_LEN; i++)
        table[i] = i ? ((u32)&table[i - 1] & 0x00FFFFFFu) : 0x00FFFFFFu;

    for (u32 n = 0; n < 6; n++) {
        const u8 *c = face_corners[n];
        u32 *p = f[n];
        MTC2(0, corner_xy(c[0]));
        MTC2(1, corner_z(c[0]));
        MTC2(2, corner_xy(c[1]));
        MTC2(3, corner_z(c[1]));
        MTC2(4, corner_xy(c[2]));
        MTC2(5, corner_z(c[2]));
        CMD(RTPT);
        CMD(NCLIP);
        s32 winding;
        __asm__ volatile("mfc2 %0, $24\n\tnop" : "=r"(winding));
        if (winding <= 0)
            continue;
        SWC2(12, &p[2]);
        MTC2(0, corner_xy(c[3]));
        MTC2(1, corner_z(c[3]));
        CMD(RTPS);
        SWC2(12, &p[3]);
        SWC2(13, &p[4]);
        SWC2(14, &p[5]);
        CMD(AVSZ4);
        u32 otz;
        __asm__ volatile("mfc2 %0, $7\n\tnop" : "=r"(otz));
        MTC2(0, pair(face_normal[n][0], face_normal[n][1]));
        MTC2(1, face_normal[n][2]);
        MTC2(6, 0x28000000u | face_colour[n]); /* flat quad command in CODE */
        CMD(NCDS);
        SWC2(22, &p[1]);
        u32 slot = otz < OT_LEN ? otz : OT_LEN - 1;
        p[0] = (5u << 24) | (table[slot] & 0x00FFFFFFu);
        table[slot] = (table[slot] & 0xFF000000u) | ((u32)p & 0x00FFFFFFu);
    }

    /* The table joins the frame's list: the previous packet leads to its
     * far end, and its near end is where the next packet links in. */
    if (*last)
        **last = (**last & 0xFF000000u) | ((u32)&table[OT_LEN - 1] & 0x00FFFFFFu);
    *last = &table[0];
    return at;
}
