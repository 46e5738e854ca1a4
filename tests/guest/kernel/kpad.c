/* Pad buffers through InitPAD2 / StartPAD2 / StopPAD2, filled at every
 * vertical blank while started, the switches ChangeClearPAD and the card
 * calls, and the one-call set-up's word giving way to InitPAD2. In a headless run pad 1 is a digital pad with nothing
 * pressed. */
#include "kcall.h"

static u8 pad1[34], pad2[34];

void _start(void) __attribute__((section(".text.start")));
void _start(void)
{
    pad1[0] = pad2[0] = 0x55;
    check("kpad", "InitPAD2", (u32)b_init_pad2(pad1, 34, pad2, 34), 1);
    check("kpad", "buffers start unread", (u32)pad1[0] << 8 | pad2[0], 0xFFFF);
    check("kpad", "StartPAD2", (u32)b_start_pad2(), 1);
    exit_critical();
    wait_vblanks(3);
    a_printf("kpad: port 1 %02x %02x %02x %02x\n", pad1[0], pad1[1], pad1[2], pad1[3]);
    check("kpad", "pad 1 answered", pad1[0], 0x00);
    check("kpad", "pad 1 is digital", pad1[1], 0x41);
    check("kpad", "pad 1 nothing pressed", (u32)pad1[2] << 8 | pad1[3], 0xFFFF);
    check("kpad", "bytes past the pad's stay 0xFF", pad1[4], 0xFF);
    check("kpad", "StopPAD2", (u32)b_stop_pad2(), 1);
    wait_vblanks(1);
    pad1[0] = 0x55;
    wait_vblanks(3);
    check("kpad", "stopped: no more reads", pad1[0], 0x55);

    /* A short buffer gets only what fits. */
    u8 small[3] = {0x11, 0x22, 0x33};
    u8 guard[2] = {0x77, 0x77};
    b_init_pad2(small, 2, guard, 0);
    b_start_pad2();
    wait_vblanks(3);
    b_stop_pad2();
    check("kpad", "size 2 buffer: status and id", (u32)small[0] << 8 | small[1], 0x0041);
    check("kpad", "size 2 buffer: nothing past it", small[2], 0x33);
    check("kpad", "size 0 buffer untouched", guard[0], 0x77);

    enter_critical();
    check("kpad", "ChangeClearPAD(0) was on", (u32)b_change_clear_pad(0), 1);
    check("kpad", "ChangeClearPAD(1) was off", (u32)b_change_clear_pad(1), 0);
    check("kpad", "StartCARD2 before InitCARD2", (u32)b_start_card2(), 0);
    check("kpad", "InitCARD2", (u32)b_init_card2(1), 1);
    check("kpad", "StartCARD2", (u32)b_start_card2(), 1);
    check("kpad", "StopCARD2", (u32)b_stop_card2(), 1);
    b_stop_pad2();

    /* The one-call set-up's word, until InitPAD2 names buffers again. */
    volatile u32 *word = (volatile u32 *)0x1F800010u;
    *word = 0;
    check("kpad", "OutdatedPadInitAndStart", (u32)b_pad_init_and_start(0x20000001u, word, 0, 0), 1);
    wait_vblanks(2);
    check("kpad", "its word: pad 1 nothing pressed", *word & 0xFFFF, 0xFFFF);
    b_init_pad2(pad1, 34, pad2, 34);
    b_start_pad2();
    *word = 0;
    wait_vblanks(2);
    check("kpad", "InitPAD2 ends the word's updates", *word, 0);
    check("kpad", "and its buffers are read again", pad1[0], 0x00);
    enter_critical();
    b_stop_pad2();
    finish("kpad");
}
