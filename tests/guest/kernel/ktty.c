/* The kernel's console: putchar, puts and printf (A and B calls). The
 * expected output is in the host's end-to-end test. */
#include "kcall.h"

void _start(void) __attribute__((section(".text.start")));
void _start(void)
{
    a_putchar('K');
    b_putchar('t');
    a_putchar('\n');
    a_puts("ktty: puts A");
    b_puts("ktty: puts B");
    a_puts(0);
    int n = a_printf("ktty: %d %i %u %x %X %o %c %s %%\n", -42, 7, 3000000000u, 0xBEEFu, 0xBEEFu, 8, 'Z', "str");
    a_printf("ktty: [%5d] [%-5d] [%05d] [%+d] [% d] [%.3d]\n", 42, 42, -42, 5, 5, 7);
    a_printf("ktty: [%8s] [%-8s] [%.2s] [%*d] [%#x] [%#o] [%p]\n", "ab", "ab", "abcdef", 4, 9, 255u, 8u, (void *)0x80010000);
    a_printf("ktty: [%s] [%.0d] [%x]\n", (char *)0, 0, 0u);
    /* printf counts what it wrote: "ktty: -42 7 3000000000 beef BEEF 10 Z str %\n" is 44. */
    a_printf("ktty: count %d\n", n);
    finish("ktty");
}
