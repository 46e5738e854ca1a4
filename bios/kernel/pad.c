/* Pads and cards through the kernel: InitPAD2 names two buffers, one per
 * port; while started, every vertical blank reads both pads over SIO0 into
 * them (byte 0: 0x00 when a pad answered, 0xFF when none did; byte 1: the
 * pad's id byte; then its data bytes, as many as the buffer holds). The
 * older one-call set-up (B 15h) reads into the kernel's own buffers and
 * stores both pads' buttons as one word where the program asked. The card
 * calls only keep the state they switch. */
#include "bios.h"

#define SIO_DATA REG8(0x1F801040)
#define SIO_STAT REG16(0x1F801044)
#define SIO_MODE REG16(0x1F801048)
#define SIO_CTRL REG16(0x1F80104A)
#define SIO_BAUD REG16(0x1F80104E)
#define SIO_RX_READY 0x0002u
#define SIO_TX_SELECT 0x0003u
#define PAD_BYTES_MAX 34u

static u8 *k_pad_buf[2];
static u32 k_pad_size[2];
static u32 k_pad_started;
/* B(15h): the program's button word (0 when none was named) and the
 * buffers the kernel reads the pads into for it: status, id, two button
 * bytes. */
static volatile u32 *k_pad_word;
static u8 k_pad_own[2][4];
/* Lines the kernel leaves for the program to acknowledge (ChangeClearPAD
 * and ChangeClearRCnt with 0); zero at boot: the kernel acknowledges all. */
u32 k_no_clear_mask;
static u32 k_card_state; /* bit 0 initialised, bit 1 started, bit 2 pads with it */

/* One byte each way; 0xFF when nothing answers in time. */
static u32 sio_xchg(u32 b, u32 *ok)
{
    SIO_DATA = (u8)b;
    for (u32 polls = 0; !(SIO_STAT & SIO_RX_READY); polls++) {
        if (polls > 2000) {
            *ok = 0;
            return 0xFF;
        }
    }
    return SIO_DATA;
}

static void pad_read(u32 port)
{
    u8 *buf = k_pad_buf[port];
    u32 size = k_pad_size[port], ok = 1;
    u8 data[PAD_BYTES_MAX];
    u32 n = 0;
    if (!buf || size == 0)
        return;
    SIO_CTRL = (u16)(SIO_TX_SELECT | (port << 13));
    sio_xchg(0x01, &ok);
    u32 id = sio_xchg(0x42, &ok);
    /* The id's low nibble counts the halfwords that follow the 0x5A. */
    if (ok && id != 0xFF && sio_xchg(0x00, &ok) == 0x5A && ok) {
        u32 words = id & 0x0Fu;
        if (words == 0)
            words = 16;
        for (; n < 2 * words && n + 2 < PAD_BYTES_MAX && ok; n++)
            data[n] = (u8)sio_xchg(0x00, &ok);
    } else {
        ok = 0;
    }
    SIO_CTRL = 0;
    buf[0] = ok ? 0x00 : 0xFF;
    if (size > 1)
        buf[1] = ok ? (u8)id : 0xFF;
    for (u32 i = 0; i + 2 < size && i < PAD_BYTES_MAX - 2; i++)
        buf[i + 2] = i < n ? data[i] : 0xFF;
}

/* A pad's 16 button bits as it sent them (0 = held), 0xFFFF when no pad
 * answered. */
static u32 pad_buttons(const u8 *buf)
{
    return buf[0] == 0x00 ? (u32)buf[2] | (u32)buf[3] << 8 : 0xFFFFu;
}

/* Called at every vertical blank by the interrupt dispatch. */
void k_pad_vblank(void)
{
    if (!k_pad_started)
        return;
    pad_read(0);
    pad_read(1);
    if (k_pad_word)
        *k_pad_word = pad_buttons(k_pad_own[0]) | pad_buttons(k_pad_own[1]) << 16;
}

int k_init_pad2(u8 *buf1, u32 size1, u8 *buf2, u32 size2)
{
    k_pad_word = 0;
    k_pad_buf[0] = buf1;
    k_pad_size[0] = size1 > PAD_BYTES_MAX ? PAD_BYTES_MAX : size1;
    k_pad_buf[1] = buf2;
    k_pad_size[1] = size2 > PAD_BYTES_MAX ? PAD_BYTES_MAX : size2;
    for (u32 p = 0; p < 2; p++)
        if (k_pad_buf[p])
            k_memset(k_pad_buf[p], 0xFF, (int)k_pad_size[p]);
    k_pad_started = 0;
    return 1;
}

/* Starts the reads: the port is set up and the vertical-blank interrupt
 * enabled (interrupts themselves stay as the program has them). */
int k_start_pad2(void)
{
    SIO_MODE = 0x000D;
    SIO_BAUD = 0x0088;
    SIO_CTRL = 0;
    I_MASK |= 1u << IRQ_VBLANK;
    k_pad_started = 1;
    return 1;
}

/* Where B(15h) may store its word: aligned, in user RAM (any of its three
 * segments, past the kernel's area) or in the scratchpad. */
static int pad_word_ok(u32 a)
{
    u32 seg = a & 0xE0000000u, p = a & 0x1FFFFFFFu;
    if ((a & 3u) || (seg != 0 && seg != 0x80000000u && seg != 0xA0000000u))
        return 0;
    if (p >= 0x1F800000u && p < 0x1F800400u)
        return seg != 0xA0000000u;
    return p >= 0x10000u && p < 0x200000u;
}

/* OutdatedPadInitAndStart (B 15h): the pads are read into the kernel's
 * own buffers from the next vertical blank on, and both pads' buttons are
 * stored at dest each time (pad 1 low, pad 2 high). Programs wait on that
 * word without enabling interrupts themselves, so the call enables them.
 * The type word is not used; a dest the kernel may not write is refused
 * with 0. */
int k_pad_init_and_start(u32 type, u32 dest)
{
    (void)type;
    if (!pad_word_ok(dest))
        return 0;
    k_init_pad2(k_pad_own[0], sizeof k_pad_own[0], k_pad_own[1], sizeof k_pad_own[1]);
    k_pad_word = (volatile u32 *)dest;
    k_start_pad2();
    k_exit_critical();
    return 1;
}

int k_stop_pad2(void)
{
    k_pad_started = 0;
    return 1;
}

/* Whether the kernel acknowledges the vertical blank after the pads; the
 * previous setting is returned. */
int k_change_clear_pad(int clear)
{
    u32 bit = 1u << IRQ_VBLANK;
    u32 old = !(k_no_clear_mask & bit);
    if (clear)
        k_no_clear_mask &= ~bit;
    else
        k_no_clear_mask |= bit;
    return (int)old;
}

int k_init_card2(int pad_enable)
{
    k_card_state = 1u | (pad_enable ? 4u : 0u);
    return 1;
}

int k_start_card2(void)
{
    if (!(k_card_state & 1u))
        return 0;
    k_card_state |= 2u;
    if (k_card_state & 4u)
        k_start_pad2();
    return 1;
}

int k_stop_card2(void)
{
    k_card_state &= ~2u;
    return 1;
}
