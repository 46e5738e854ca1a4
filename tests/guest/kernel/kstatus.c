/* Text as small programs print it: a status line rewritten in place with
 * a bare CR each frame, lines ended by CR LF and by LF CR, and a long run
 * of text with no line end until its last byte. */
#include "kcall.h"

void _start(void) __attribute__((section(".text.start")));
void _start(void)
{
    exit_critical();
    for (int i = 1; i <= 5; i++) {
        a_printf("kstatus: status %d of 5\r", i);
        wait_vblanks(1);
    }
    a_printf("\nkstatus: ended by CR LF\r\n");
    a_printf("kstatus: ended by LF CR\n\r");
    for (int i = 0; i < 600; i++)
        a_putchar('a' + i / 100);
    b_puts("\r");
    a_printf("kstatus: last line without an end");
}
