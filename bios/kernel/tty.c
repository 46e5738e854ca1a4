/* The kernel's console: putchar, puts and printf write to the serial
 * console's transmit register (channel A of the expansion-2 serial port),
 * which the runtime passes to its standard output. */
#include <stdarg.h>

#include "bios.h"

#define TTY_TX REG8(0x1F802023)

int k_putchar(int c)
{
    TTY_TX = (u8)c;
    return c & 0xFF;
}

/* As C's puts: the text, then a line feed. A null pointer prints
 * "<NULL>" rather than faulting. */
int k_puts(const char *s)
{
    if (!s)
        s = "<NULL>";
    while (*s)
        k_putchar(*s++);
    k_putchar('\n');
    return 0;
}

/* One converted field: sign or prefix, then zero or blank padding to the
 * width, then the digits or text (left-justified with '-'). */
static int tty_field(const char *pre, const char *body, int len, int width, int left, int zero)
{
    int plen = k_strlen(pre);
    int pad = width - plen - len;
    int n = 0;
    if (pad < 0)
        pad = 0;
    if (!left && !zero)
        for (; pad > 0; pad--, n++)
            k_putchar(' ');
    for (int i = 0; i < plen; i++, n++)
        k_putchar(pre[i]);
    if (!left && zero)
        for (; pad > 0; pad--, n++)
            k_putchar('0');
    for (int i = 0; i < len; i++, n++)
        k_putchar(body[i]);
    for (; pad > 0; pad--, n++)
        k_putchar(' ');
    return n;
}

/* printf with the conversions d i u o x X c s p and %%, the flags
 * - 0 + space #, a width and a precision (either may be *), and the
 * length letters h l (ignored: every argument is a word). Returns the
 * number of characters written. */
int k_printf(const char *fmt, ...)
{
    va_list ap;
    char digits[12];
    int total = 0;
    if (!fmt)
        return 0;
    va_start(ap, fmt);
    while (*fmt) {
        char c = *fmt++;
        if (c != '%') {
            k_putchar(c);
            total++;
            continue;
        }
        int left = 0, zero = 0, plus = 0, space = 0, alt = 0, width = 0, prec = -1;
        for (;; fmt++) {
            if (*fmt == '-')
                left = 1;
            else if (*fmt == '0')
                zero = 1;
            else if (*fmt == '+')
                plus = 1;
            else if (*fmt == ' ')
                space = 1;
            else if (*fmt == '#')
                alt = 1;
            else
                break;
        }
        if (*fmt == '*') {
            width = va_arg(ap, int);
            if (width < 0) {
                left = 1;
                width = -width;
            }
            fmt++;
        } else {
            while (*fmt >= '0' && *fmt <= '9')
                width = width * 10 + (*fmt++ - '0');
        }
        if (*fmt == '.') {
            fmt++;
            prec = 0;
            if (*fmt == '*') {
                prec = va_arg(ap, int);
                fmt++;
            } else {
                while (*fmt >= '0' && *fmt <= '9')
                    prec = prec * 10 + (*fmt++ - '0');
            }
        }
        while (*fmt == 'h' || *fmt == 'l')
            fmt++;
        char conv = *fmt;
        if (!conv)
            break;
        fmt++;
        if (conv == '%') {
            k_putchar('%');
            total++;
            continue;
        }
        if (conv == 's') {
            const char *s = va_arg(ap, const char *);
            if (!s)
                s = "<NULL>";
            int len = 0;
            while (s[len] && (prec < 0 || len < prec))
                len++;
            total += tty_field("", s, len, width, left, 0);
            continue;
        }
        if (conv == 'c') {
            digits[0] = (char)va_arg(ap, int);
            total += tty_field("", digits, 1, width, left, 0);
            continue;
        }
        u32 base = 10, v;
        const char *pre = "";
        const char *set = "0123456789abcdef";
        if (conv == 'd' || conv == 'i') {
            s32 sv = va_arg(ap, s32);
            v = sv < 0 ? 0u - (u32)sv : (u32)sv;
            pre = sv < 0 ? "-" : plus ? "+" : space ? " " : "";
        } else if (conv == 'u' || conv == 'o' || conv == 'x' || conv == 'X' || conv == 'p') {
            v = va_arg(ap, u32);
            if (conv == 'o')
                base = 8;
            if (conv == 'x' || conv == 'X' || conv == 'p')
                base = 16;
            if (conv == 'X')
                set = "0123456789ABCDEF";
            if (conv == 'p' || (alt && base == 16 && v))
                pre = conv == 'X' ? "0X" : "0x";
            if (alt && base == 8 && v)
                pre = "0";
        } else {
            /* Unknown conversion: shown as written. */
            k_putchar('%');
            k_putchar(conv);
            total += 2;
            continue;
        }
        int len = 0;
        char *end = digits + sizeof digits;
        do {
            *--end = set[v % base];
            v /= base;
            len++;
        } while (v);
        if (prec == 0 && len == 1 && *end == '0')
            len = 0;
        /* A precision gives the least number of digits and turns off the
         * zero flag. */
        if (prec >= 0) {
            zero = 0;
            while (len < prec && end > digits) {
                *--end = '0';
                len++;
            }
        }
        total += tty_field(pre, end, len, width, left, zero);
    }
    va_end(ap);
    return total;
}
