/* Root counters set up with the libraries' mode word, as a music player
 * sets them up: init_timer(0xF2000001, 312, 0x1000), a handler event on
 * 0xF2000001 counting its calls, the interrupt enabled. First the mode
 * register each flags word gives, then how often the handler runs in a
 * fixed number of vertical blanks for counter 1 on the horizontal retrace,
 * counter 2 on the system clock / 8, and counter 2 counting on to 0xFFFF. */
#include "kcall.h"

static volatile u32 calls;

static void on_counter(void)
{
    calls++;
}

/* Handler calls for counter t in `frames` vertical blanks, counted from
 * just after a vertical blank with the counter restarted there. */
static u32 count_calls(u32 t, u32 frames)
{
    u32 ev = b_open_event(t, 0x0002, 0x1000, on_counter);
    b_enable_event(ev);
    b_enable_timer_irq(t);
    exit_critical();
    wait_vblanks(1);
    b_restart_timer(t);
    calls = 0;
    wait_vblanks(frames);
    u32 seen = calls;
    enter_critical();
    b_disable_timer_irq(t);
    b_close_event(ev);
    return seen;
}

/* `got` within `slack` of `want`. */
static void check_near(const char *what, u32 got, u32 want, u32 slack)
{
    if (got + slack >= want && got <= want + slack) {
        a_printf("ktimer: %s ok\n", what);
    } else {
        a_printf("ktimer: %s FAIL got %d want %d +-%d\n", what, got, want, slack);
        k_failures++;
    }
}

static const struct {
    u32 t, flags, mode;
    const char *what;
} k_modes[] = {
    {0xF2000000u, 0x1000, 0x0158, "counter 0 interrupt: dot clock"},
    {0xF2000001u, 0x1000, 0x0158, "counter 1 interrupt: horizontal retrace"},
    {0xF2000001u, 0x1001, 0x0058, "counter 1 on the system clock"},
    {0xF2000001u, 0x0000, 0x0148, "counter 1 without interrupt"},
    {0xF2000001u, 0x1100, 0x0150, "counter 1 on to 0xFFFF"},
    {0xF2000001u, 0x0010, 0x0148, "counter 1 has no stop"},
    {0xF2000002u, 0x1000, 0x0258, "counter 2 interrupt: system clock / 8"},
    {0xF2000002u, 0x1001, 0x0058, "counter 2 on the system clock"},
    {0xF2000002u, 0x1100, 0x0250, "counter 2 on to 0xFFFF"},
    {0xF2000002u, 0x0010, 0x0249, "counter 2 stopped"},
    {2, 0x1000, 0x0258, "counter 2 by number"},
};

void _start(void) __attribute__((section(".text.start")));
void _start(void)
{
    /* 60 Hz: 564,480 system clocks and 263 lines a frame. */
    const u32 frames = 60, clocks = 564480, lines = 263;

    for (u32 i = 0; i < sizeof k_modes / sizeof k_modes[0]; i++) {
        b_init_timer(k_modes[i].t, 0x100, k_modes[i].flags);
        check("ktimer", k_modes[i].what, TIMER_MODE(k_modes[i].t & 3) & 0x3FF, k_modes[i].mode);
    }
    check("ktimer", "target from reload", TIMER_TARGET(2) & 0xFFFF, 0x100);
    b_init_timer(0xF2000000u, 0, 0);
    check("ktimer", "init_timer of the retrace counter", (u32)b_init_timer(0xF2000003u, 312, 0x1000), 0);
    check("ktimer", "init_timer of an unknown id", (u32)b_init_timer(0xF2000004u, 312, 0x1000), 0);

    /* One call per 312 horizontal retraces: 0.84 a frame. */
    check("ktimer", "init_timer(0xF2000001, 312, 0x1000)", (u32)b_init_timer(0xF2000001u, 312, 0x1000), 1);
    u32 n = count_calls(0xF2000001u, frames);
    a_printf("ktimer: counter 1 calls %d in %d vertical blanks\n", n, frames);
    check_near("counter 1 calls once per 312 lines", n, frames * lines / 312, 2);

    /* Counter 2 at the system clock / 8 to 0x8000: 2.15 a frame. */
    check("ktimer", "init_timer(0xF2000002, 0x8000, 0x1000)", (u32)b_init_timer(0xF2000002u, 0x8000, 0x1000), 1);
    n = count_calls(0xF2000002u, frames);
    a_printf("ktimer: counter 2 calls %d in %d vertical blanks\n", n, frames);
    check_near("counter 2 calls once per 0x8000 clocks / 8", n, frames * (clocks / 8) / 0x8000, 2);

    /* On to 0xFFFF past a target of 0x100: one call per 0x10000 ticks,
     * 1.08 a frame, whatever the target. */
    check("ktimer", "init_timer(0xF2000002, 0x100, 0x1100)", (u32)b_init_timer(0xF2000002u, 0x100, 0x1100), 1);
    n = count_calls(0xF2000002u, frames);
    a_printf("ktimer: counter 2 to 0xFFFF calls %d in %d vertical blanks\n", n, frames);
    check_near("counter 2 on to 0xFFFF calls once per 0x10000 clocks / 8", n, frames * (clocks / 8) / 0x10000, 2);

    u32 after = calls;
    exit_critical();
    wait_vblanks(2);
    enter_critical();
    check("ktimer", "no calls once disabled", calls, after);
    finish("ktimer");
}
