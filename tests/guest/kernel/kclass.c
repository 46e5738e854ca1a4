/* Root counter 1 driven the way a music player drives it: the counter
 * named by its event class 0xF2000001 in every call, a handler event on
 * that class counting its interrupts while the program waits for vertical
 * blanks. Prints the count. */
#include "kcall.h"

static volatile u32 ticks;

static void on_counter(void)
{
    ticks++;
}

void _start(void) __attribute__((section(".text.start")));
void _start(void)
{
    /* Interrupt and system clock (the libraries' 0x1000 | 0x0001): at the
     * target, repeating, back to 0 there; 0x8000 cycles, about 17
     * interrupts a frame. */
    const u32 flags = 0x1000 | 0x0001;
    const u32 target = 0x8000, frames = 30;
    check("kclass", "InitRCnt", (u32)b_init_timer(0xF2000001u, target, flags), 1);
    check("kclass", "target set", TIMER_TARGET(1) & 0xFFFF, target);
    check("kclass", "mode set", TIMER_MODE(1) & 0x3FF, 0x0040 | 0x0010 | 0x0008);
    u32 ev = b_open_event(0xF2000001u, 0x0002, 0x1000, on_counter);
    check("kclass", "OpenEvent", ev >> 24, 0xF1);
    b_enable_event(ev);
    check("kclass", "ChangeClearRCnt", (u32)c_change_clear_rcnt(0xF2000001u, 1), 1);
    check("kclass", "ResetRCnt", (u32)b_restart_timer(0xF2000001u), 1);
    check("kclass", "EnableRCnt", (u32)b_enable_timer_irq(0xF2000001u), 1);
    exit_critical();
    u32 start = b_get_timer(0xF2000003u);
    while (b_get_timer(0xF2000003u) - start < frames) {
    }
    enter_critical();
    check("kclass", "DisableRCnt", (u32)b_disable_timer_irq(0xF2000001u), 1);
    u32 seen = ticks;
    a_printf("kclass: counter 1 events %d in %d vertical blanks\n", seen, frames);
    /* 564,480 cycles a frame at 60 Hz: 17.2 interrupts each. */
    check("kclass", "about 17 events a frame", seen >= frames * 12 && seen <= frames * 24, 1);
    exit_critical();
    wait_vblanks(2);
    enter_critical();
    check("kclass", "none once disabled", ticks, seen);
    b_close_event(ev);
    finish("kclass");
}
