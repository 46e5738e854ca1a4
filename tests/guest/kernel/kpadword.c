/* A program in the manner of small public ones: the one-call pad set-up
 * (B 15h) with its button word in the scratchpad, then, for ever, a wait
 * for the word to become non-zero at a vertical blank. The screen shows
 * pad 1's held buttons: dark blue with none, green with Right alone,
 * red with any other; each change is printed. The run ends from outside. */
#include "kcall.h"

#define PAD_RIGHT 0x0020u

static void fill_screen(u32 bgr)
{
    const u32 fill[3] = {0x02000000u | bgr, 0, 240u << 16 | 320u};
    a_gpu_cwp(fill, 3);
}

void _start(void) __attribute__((section(".text.start")));
void _start(void)
{
    volatile u32 *word = (volatile u32 *)0x1F800000u;
    *word = 0;
    check("kpadword", "a word in the kernel's area is refused",
          (u32)b_pad_init_and_start(0x20000000u, (volatile u32 *)0x80001000u, 0, 0), 0);
    check("kpadword", "a scratchpad word through the uncached segment is refused",
          (u32)b_pad_init_and_start(0x20000000u, (volatile u32 *)0xBF800000u, 0, 0), 0);
    check("kpadword", "an unaligned word is refused",
          (u32)b_pad_init_and_start(0x20000000u, (volatile u32 *)0x80100002u, 0, 0), 0);
    check("kpadword", "OutdatedPadInitAndStart", (u32)b_pad_init_and_start(0x20000000u, word, 0, 0), 1);
    /* No ExitCriticalSection of its own: the call left interrupts on. */
    for (u32 spins = 0; *word == 0 && spins < 50000000u; spins++) {
    }
    u32 first = *word;
    check("kpadword", "the word is set at a vertical blank", first != 0, 1);
    a_printf("kpadword: first word %08x\n", first);
    finish("kpadword");

    u32 shown = 0xFFFFFFFFu;
    for (;;) {
        while (*word == 0) {
        }
        u32 held = ~*word & 0xFFFFu;
        *word = 0;
        if (held == shown)
            continue;
        shown = held;
        fill_screen(held == 0 ? 0x400000u : held == PAD_RIGHT ? 0x00C000u : 0x0000C0u);
        a_printf("kpadword: held %04x\n", held);
    }
}
