/* Kernel test programs: each is started by the BIOS from its own disc,
 * prints what it sees through the kernel's printf and returns, which ends
 * the run. Lines start with the program's name; checks print "ok" or
 * "FAIL" with what was seen, and the last line counts the failures. */
#ifndef KCALL_H
#define KCALL_H

#include "psxhw.h"

int a_setjmp(u32 *buf) __attribute__((returns_twice));
void a_longjmp(u32 *buf, int value) __attribute__((noreturn));
char *a_strcpy(char *dst, const char *src);
void a_init_heap(void *addr, u32 size);
void *a_malloc(u32 n);
void a_free(void *p);
u32 a_load_test(const char *name, u32 *header);
int a_cd_get_lbn(const char *name);
int a_gpu_cw(u32 word);
int a_gpu_cwp(const u32 *src, int count);
int a_gpu_send_dma(u32 x, u32 y, u32 w, u32 h, const u32 *src);
int a_add_cdrom_device(void);
int a_add_memcard_device(void);
int a_add_nullcon_driver(void);
void *b_alloc_kernel_memory(int size);
void b_return_from_exception(void) __attribute__((noreturn));
int b_reset_entry_int(void);
int b_hook_entry_int(u32 *buf);
int c_enqueue_timer_vblank_irqs(int priority);
int c_enqueue_syscall_handler(int priority);
int c_install_exception_handlers(void);
int c_sys_init_memory(u32 addr, u32 size);
int c_install_devices(int ttyflag);
int c_adjust_a0_table(void);
int a_putchar(int c);
int a_puts(const char *s);
int a_printf(const char *fmt, ...);
int b_putchar(int c);
int b_puts(const char *s);

int b_init_timer(u32 t, u32 reload, u32 flags);
u32 b_get_timer(u32 t);
int b_enable_timer_irq(u32 t);
int b_disable_timer_irq(u32 t);
int b_restart_timer(u32 t);
u32 b_open_event(u32 cls, u32 spec, u32 mode, void (*fn)(void));
int b_close_event(u32 ev);
int b_wait_event(u32 ev);
int b_test_event(u32 ev);
int b_enable_event(u32 ev);
int c_change_clear_rcnt(u32 t, int clear);

int b_init_pad2(u8 *buf1, u32 size1, u8 *buf2, u32 size2);
int b_start_pad2(void);
int b_stop_pad2(void);
int b_pad_init_and_start(u32 type, volatile u32 *dest, u32 unused1, u32 unused2);
int b_change_clear_pad(int clear);
int b_init_card2(int pad_enable);
int b_start_card2(void);
int b_stop_card2(void);

int enter_critical(void);
void exit_critical(void);

static u32 k_failures;

/* One check: "NAME: WHAT ok" or "NAME: WHAT FAIL got G want W". */
__attribute__((unused)) static void check(const char *name, const char *what, u32 got, u32 want)
{
    if (got == want) {
        a_printf("%s: %s ok\n", name, what);
    } else {
        a_printf("%s: %s FAIL got 0x%08x want 0x%08x\n", name, what, got, want);
        k_failures++;
    }
}

__attribute__((unused)) static void finish(const char *name)
{
    a_printf("%s: done, %d failed\n", name, k_failures);
}

/* Vertical blanks through the kernel's software counter. */
__attribute__((unused)) static void wait_vblanks(u32 n)
{
    u32 start = b_get_timer(0xF2000003u);
    while (b_get_timer(0xF2000003u) - start < n) {
    }
}

#endif
