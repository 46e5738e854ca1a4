/* Root counters through the kernel, named 0-2 or 0xF2000000-0xF2000002
 * (the low 16 bits count), the vertical-retrace counter 0xF2000003, their
 * events and ChangeClearRCnt. */
#include "kcall.h"

void _start(void) __attribute__((section(".text.start")));
void _start(void)
{
    /* Counter 2 with the libraries' interrupt flag: the system clock / 8,
     * interrupt at 0x800, repeating, back to 0 at the target. */
    const u32 flags = 0x1000, mode = 0x0200 | 0x0040 | 0x0010 | 0x0008;
    check("krcnt", "InitRCnt by event class", (u32)b_init_timer(0xF2000002u, 0x800, flags), 1);
    check("krcnt", "target set", TIMER_TARGET(2) & 0xFFFF, 0x800);
    /* The mask drops bits 10 and up, which change as the counter runs. The expected value is
       0x258. */
    check("krcnt", "mode set", TIMER_MODE(2) & 0x3FF, mode);
    /* 0x00010002 & 0xFFFF = 2. */
    check("krcnt", "only the low 16 bits name the counter", (u32)b_init_timer(0x00010002u, 0x800, flags), 1);
    check("krcnt", "InitRCnt of an unknown id", (u32)b_init_timer(0xF2000004u, 1, 0), 0);
    check("krcnt", "InitRCnt of counter 4", (u32)b_init_timer(4, 1, 0), 0);
    u32 a = b_get_timer(0xF2000002u);
    /* volatile keeps the empty loop from being optimised away. */
    for (volatile u32 i = 0; i < 2000; i++) {
    }
    u32 b = b_get_timer(2);
    /* Tested for a difference, not for growth: the count returns to 0 at 0x800, so b may be below
       a. */
    check("krcnt", "GetRCnt moves", a != b, 1);
    check("krcnt", "GetRCnt below the target", b < 0x800, 1);

    /* Mode 0x2000 calls no handler; the event is only marked as having happened, for WaitEvent to
       find. */
    u32 ev = b_open_event(0xF2000002u, 0x0002, 0x2000, 0);
    check("krcnt", "OpenEvent", ev >> 24, 0xF1);
    b_enable_event(ev);
    check("krcnt", "EnableRCnt", (u32)b_enable_timer_irq(0xF2000002u), 1);
    check("krcnt", "interrupt line 6 enabled", I_MASK >> 6 & 1, 1);
    /* WaitEvent spins until the interrupt marks the event, so interrupts have to be on first. */
    exit_critical();
    check("krcnt", "WaitEvent sees the counter", (u32)b_wait_event(ev), 1);
    /* The first wait used up the mark, so this one needs a further interrupt, which shows that the
       counter repeats. */
    check("krcnt", "and again", (u32)b_wait_event(ev), 1);
    enter_critical();
    check("krcnt", "DisableRCnt", (u32)b_disable_timer_irq(2), 1);
    check("krcnt", "interrupt line 6 disabled", I_MASK >> 6 & 1, 0);
    b_close_event(ev);

    check("krcnt", "ResetRCnt", (u32)b_restart_timer(0xF2000002u), 1);
    /* 0x100 counts at 8 cycles each allow 2048 cycles between the reset and this read. */
    check("krcnt", "count back near 0", b_get_timer(2) < 0x100, 1);

    /* The vertical-retrace counter counts vertical blanks. */
    exit_critical();
    u32 v0 = b_get_timer(0xF2000003u);
    wait_vblanks(2);
    /* The unsigned difference stays right if the count wraps. */
    check("krcnt", "retrace counter counts blanks", b_get_timer(3) - v0 >= 2, 1);
    enter_critical();

    /* Each call returns the previous setting, so the second one sees the 0 stored here and puts 1
       back. */
    check("krcnt", "ChangeClearRCnt(2, 0) was on", (u32)c_change_clear_rcnt(0xF2000002u, 0), 1);
    check("krcnt", "ChangeClearRCnt(2, 1) was off", (u32)c_change_clear_rcnt(2, 1), 0);
    check("krcnt", "ChangeClearRCnt of an unknown id", (u32)c_change_clear_rcnt(9, 1), 0xFFFFFFFFu);
    finish("krcnt");
}
