/* Pad and memory card of the demo, talking to the SIO0 port directly.
 * At start the demo reads its block on card 1, counts one more start and
 * writes it back; every frame it reads pad 1: the D-pad moves a square,
 * cross changes its colour. The start count is drawn as digits. */
#include "demo.h"

#define SIO_DATA (*(volatile u8 *)0x1F801040)
#define SIO_STAT (*(volatile u16 *)0x1F801044)
#define SIO_MODE (*(volatile u16 *)0x1F801048)
#define SIO_CTRL (*(volatile u16 *)0x1F80104A)
#define SIO_BAUD (*(volatile u16 *)0x1F80104E)

#define STAT_RX_READY 0x0002u
#define CTRL_TX_SELECT 0x0003u /* TX enable, select */

/* The demo's save: the first frame of block 1, its directory entry in
 * frame 1. */
#define SAVE_SECTOR 64
#define DIR_SECTOR 1
#define SAVE_MAGIC 0x4D45444Bu /* "KDEM" */

#define BTN_UP 0x0010u
#define BTN_RIGHT 0x0020u
#define BTN_DOWN 0x0040u
#define BTN_LEFT 0x0080u
#define BTN_CROSS 0x4000u

/* Set once a byte never completes (a machine without the port): the demo
 * then runs without pad and card instead of waiting forever. */
static u32 port_dead;

static u8 xchg(u8 b)
{
    if (port_dead)
        return 0xFF;
    SIO_DATA = b;
    for (u32 polls = 0; !(SIO_STAT & STAT_RX_READY); polls++) {
        if (polls > 20000) {
            port_dead = 1;
            return 0xFF;
        }
    }
    return SIO_DATA;
}

static void select_port(u32 port)
{
    SIO_CTRL = (u16)(CTRL_TX_SELECT | (port << 13));
}

static void deselect(void)
{
    SIO_CTRL = 0;
}

/* Buttons of pad 1, active low; 0xFFFF when no pad answers. */
static u16 read_pad(void)
{
    u16 buttons = 0xFFFF;
    select_port(0);
    xchg(0x01);
    u8 id = xchg(0x42);
    if (id == 0x41 || id == 0x73) {
        xchg(0x00);
        u8 lo = xchg(0x00);
        u8 hi = xchg(0x00);
        buttons = (u16)(lo | (hi << 8));
        /* An analog pad sends four stick bytes more. */
        if (id == 0x73)
            for (u32 i = 0; i < 4; i++)
                xchg(0x00);
    }
    deselect();
    return buttons;
}

/* The card's header bytes up to the sector number; 0 when no card
 * answers. */
static u32 card_start(u8 cmd, u32 sector)
{
    select_port(0);
    xchg(0x81);
    xchg(cmd);
    if (xchg(0x00) != 0x5A || xchg(0x00) != 0x5D) {
        deselect();
        return 0;
    }
    xchg((u8)(sector >> 8));
    xchg((u8)sector);
    return 1;
}

static u32 card_read(u32 sector, u8 *out)
{
    if (!card_start('R', sector))
        return 0;
    xchg(0);
    xchg(0); /* command acknowledge */
    xchg(0);
    xchg(0); /* sector number echoed */
    u8 sum = (u8)((sector >> 8) ^ sector);
    for (u32 i = 0; i < 128; i++) {
        out[i] = xchg(0);
        sum ^= out[i];
    }
    u8 chk = xchg(0);
    u8 end = xchg(0);
    deselect();
    return chk == sum && end == 'G';
}

static u32 card_write(u32 sector, const u8 *in)
{
    if (!card_start('W', sector))
        return 0;
    u8 sum = (u8)((sector >> 8) ^ sector);
    for (u32 i = 0; i < 128; i++) {
        xchg(in[i]);
        sum ^= in[i];
    }
    xchg(sum);
    xchg(0);
    xchg(0);
    u8 status = xchg(0);
    deselect();
    return status == 'G';
}

static u32 get32(const u8 *p)
{
    return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

static void put32(u8 *p, u32 v)
{
    for (u32 i = 0; i < 4; i++)
        p[i] = (u8)(v >> (8 * i));
}

void pad_card_init(void)
{
    u8 frame[128];
    DEMO_SQUARE_X = 150;
    DEMO_SQUARE_Y = 100;
    DEMO_SQUARE_COLOUR = 0;
    SIO_MODE = 0x000D;
    SIO_BAUD = 0x0088;
    deselect();
    DEMO_CARD_STATE = 0;
    if (!card_read(SAVE_SECTOR, frame))
        return;
    u32 count = get32(frame) == SAVE_MAGIC ? get32(frame + 4) : 0;
    count++;
    for (u32 i = 0; i < 128; i++)
        frame[i] = 0;
    put32(frame, SAVE_MAGIC);
    put32(frame + 4, count);
    if (!card_write(SAVE_SECTOR, frame))
        return;
    /* Directory entry: block 1 in use, one block long, named. */
    for (u32 i = 0; i < 128; i++)
        frame[i] = 0;
    frame[0] = 0x51;
    put32(frame + 4, 8192);
    frame[8] = frame[9] = 0xFF;
    const char *name = "BADEMO-KDEM";
    for (u32 i = 0; name[i]; i++)
        frame[10 + i] = (u8)name[i];
    u8 x = 0;
    for (u32 i = 0; i < 127; i++)
        x ^= frame[i];
    frame[127] = x;
    if (!card_write(DIR_SECTOR, frame))
        return;
    DEMO_START_COUNT = count;
    DEMO_CARD_STATE = DEMO_CARD_SAVED;
}

/* Segments a-g of each digit, bit 0 = a. */
static const u8 seven[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

static u32 *segment_rects(u32 *at, u32 **last, s32 x, s32 y, u32 digit)
{
    /* a top, b top right, c bottom right, d bottom, e bottom left,
     * f top left, g middle; each is x, y, w, h. */
    static const u8 seg[7][4] = {{1, 0, 6, 1}, {7, 1, 1, 6}, {7, 8, 1, 6}, {1, 14, 6, 1},
                                 {0, 8, 1, 6}, {0, 1, 1, 6}, {1, 7, 6, 1}};
    for (u32 s = 0; s < 7; s++) {
        if (!(seven[digit] & (1u << s)))
            continue;
        u32 r[3] = {0x60FFFF40u, (u32)((y + seg[s][1]) << 16) | (u32)(x + seg[s][0]),
                    ((u32)seg[s][3] << 16) | seg[s][2]};
        at = demo_packet(at, last, r, 3);
    }
    return at;
}

u32 *pad_frame_packets(u32 *at, u32 **last)
{
    u16 b = read_pad();
    DEMO_PAD_BUTTONS = b;
    /* The position and the count live at fixed addresses, where the debug
     * menu's cheats find them; a written position is kept on screen. */
    s32 pos_x = (s32)DEMO_SQUARE_X, pos_y = (s32)DEMO_SQUARE_Y;
    if (pos_x < 0 || pos_x > 304)
        pos_x = pos_x < 0 ? 0 : 304;
    if (pos_y < 0 || pos_y > 224)
        pos_y = pos_y < 0 ? 0 : 224;
    if (!(b & BTN_LEFT) && pos_x > 0)
        pos_x -= 2;
    if (!(b & BTN_RIGHT) && pos_x < 304)
        pos_x += 2;
    if (!(b & BTN_UP) && pos_y > 0)
        pos_y -= 2;
    if (!(b & BTN_DOWN) && pos_y < 224)
        pos_y += 2;
    DEMO_SQUARE_X = (u32)pos_x;
    DEMO_SQUARE_Y = (u32)pos_y;
    u32 colour = (b & BTN_CROSS) ? 0x0000E0E0u : 0x000040FFu;
    if (DEMO_SQUARE_COLOUR)
        colour = DEMO_SQUARE_COLOUR & 0xFFFFFFu;
    u32 square[3] = {0x60000000u | colour, ((u32)pos_y << 16) | (u32)pos_x, (16u << 16) | 16u};
    at = demo_packet(at, last, square, 3);

    /* Starts counted on the card, up to three digits, in the top-left
     * corner under the bobbing quad's path. */
    u32 n = DEMO_START_COUNT % 1000;
    u32 digits[3] = {n / 100, (n / 10) % 10, n % 10};
    u32 first = n >= 100 ? 0 : (n >= 10 ? 1 : 2);
    for (u32 i = first; i < 3; i++)
        at = segment_rects(at, last, 100 + (s32)(i - first) * 10, 8, digits[i]);
    return at;
}
