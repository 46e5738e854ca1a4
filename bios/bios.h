/* Stand-in BIOS: layout constants and the functions shared between its
 * ROM part, its RAM-resident kernel and its intro shell. */
#ifndef BIOS_H
#define BIOS_H

#include "psxhw.h"

/* Low RAM laid out as the console's kernel lays it out (KSEG0 addresses). */
#define K_RAM_SIZE_WORD 0x80000060u
#define K_VECTOR_EXC 0x80000080u
#define K_VECTOR_A 0x800000A0u
#define K_VECTOR_B 0x800000B0u
#define K_VECTOR_C 0x800000C0u
#define K_TABLE_OF_TABLES 0x80000100u
#define K_BOOT_ARG 0x80000180u
#define K_BOOT_ARG_SIZE 0x80u
#define K_A_TABLE 0x80000200u
/* The A table's 0xC0 words fill 0x200 to 0x500, where the copied kernel begins, so a larger count
   would run into it. */
#define K_A_COUNT 0xC0u
#define K_B_COUNT 0x60u
#define K_C_COUNT 0x20u
/* Control blocks live in kernel memory 0xE000-0xFFFF. */
#define K_HEAP_START 0x8000E000u
/* Exclusive end. The largest layout k_set_conf allows, 16 TCBs and 64 EvCBs, takes 32 + 4 + 3072 +
   1792 = 4900 of the 8192 bytes. */
#define K_HEAP_END 0x80010000u

/* Table of tables: {base, size in bytes} pairs. */
#define TT_EXC_CHAIN 0x100u
/* Leads to a single word holding the current TCB's address; a thread switch stores the next TCB
   there. */
#define TT_PCB 0x108u
#define TT_TCB 0x110u
#define TT_EVCB 0x120u
#define TT_FCB 0x140u
#define TT_DCB 0x150u
#define FCB_COUNT 16u
#define FCB_SIZE 0x2Cu
#define DCB_COUNT 10u
#define DCB_SIZE 0x50u

#define TCB_SIZE 0xC0u
/* Not zero, so clearing the TCB array does not free its entries; k_set_conf has to write this
   status afterwards. */
#define TCB_FREE 0x1000u
#define TCB_USED 0x4000u
/* Word offsets inside a TCB. */
#define TCB_W_STATUS 0
#define TCB_W_REG(n) (2 + (n))
#define TCB_W_EPC 34
#define TCB_W_HI 35
#define TCB_W_LO 36
/* Saved in pushed form: bit 2 is the interrupt enable that takes effect on return from the
   exception. */
#define TCB_W_SR 37
#define TCB_W_CAUSE 38

/* Must equal sizeof(EvCB), seven words: the table is allocated and counted with this size but
   indexed as an EvCB array. */
#define EVCB_SIZE 0x1Cu
#define EV_FREE 0u
#define EV_DISABLED 0x1000u
#define EV_ENABLED 0x2000u
/* Delivery skips an event that is already ready, so several deliveries before a test or wait count
   as one. */
#define EV_READY 0x4000u
#define EV_MODE_CALL 0x1000u
#define EV_MODE_READY 0x2000u
#define EV_HANDLE 0xF1000000u
#define TH_HANDLE 0xFF000000u

typedef struct {
    u32 cls, status, spec, mode;
    u32 handler;
    u32 unused[2];
} EvCB;

/* The executable header fields from offset 0x10 of a PS-X EXE. */
typedef struct {
    u32 pc, gp, t_addr, t_size, d_addr, d_size, b_addr, b_size, s_addr, s_size;
    u32 saved[4];
} ExecHeader;

/* --- kernel (RAM 0x500-0x4B9F) ---------------------------------------- */
void k_exception(void);
void k_call_a(void);
void k_call_b(void);
void k_call_c(void);
void k_unimplemented(void);
int k_return_from_exception(void);
void k_exec_jump(u32 pc, u32 sp, u32 gp, u32 a0, u32 a1);
/* Takes a TCB address, not a handle. k_syscall checks that it is an in-use entry of the TCB array
   before making it current. */
void k_change_thread_syscall(u32 tcb);
void k_exit_critical(void);
void k_flush_cache(void);

void *k_memcpy(void *dst, const void *src, int n);
void *k_memset(void *dst, int c, int n);
void *k_bzero(void *dst, int n);
int k_strcmp(const char *a, const char *b);
int k_strlen(const char *s);
int k_toupper(int c);

void *k_alloc_kernel_memory(int size);
int k_free_kernel_memory(void *p);
/* Starts kernel memory over: open events, threads and registered interrupt handlers are all
   dropped. */
void k_set_conf(u32 events, u32 tcbs, u32 stack);
void k_get_conf(u32 *events, u32 *tcbs, u32 *stack);
u32 k_get_stack_top(void);

int k_init_timer(u32 t, u32 reload, u32 flags);
u32 k_get_timer(u32 t);
int k_enable_timer_irq(u32 t);
int k_disable_timer_irq(u32 t);
int k_restart_timer(u32 t);
int k_change_clear_rcnt(u32 t, int clear);

int k_putchar(int c);
int k_puts(const char *s);
int k_printf(const char *fmt, ...);

int k_init_pad2(u8 *buf1, u32 size1, u8 *buf2, u32 size2);
int k_start_pad2(void);
int k_stop_pad2(void);
int k_pad_init_and_start(u32 type, u32 dest);
int k_change_clear_pad(int clear);
void k_pad_vblank(void);
int k_init_card2(int pad_enable);
int k_start_card2(void);
int k_stop_card2(void);
/* One bit per interrupt line. k_change_clear_pad and k_change_clear_rcnt for counter 3 switch the
   same vertical-blank bit. */
extern u32 k_no_clear_mask;

int k_setjmp(u32 *buf);
void k_longjmp(u32 *buf, int value);
char *k_strcpy(char *dst, const char *src);
/* Aligns the start up to 8: addr 0x80100004 with size 0x100 starts at 0x80100008 and gives one
   free block of 0xF0 bytes. */
void k_init_heap(u32 addr, u32 size);
void *k_malloc(u32 n);
void k_free(void *p);
int k_gpu_cw(u32 word);
int k_gpu_cwp(const u32 *src, int count);
int k_gpu_send_dma(u32 x, u32 y, u32 w, u32 h, const u32 *src);
/* Keeps the pointer, not a copy, so buf must stay valid until the hook is replaced or reset. */
int k_hook_entry_int(u32 *buf);
int k_reset_entry_int(void);
int k_setup_done(void);
int k_sys_init_memory(u32 addr, u32 size);
int k_set_kernel_memory(u32 addr, u32 size);
extern u32 *k_entry_int_hook;

int k_deliver_event(u32 cls, u32 spec);
u32 k_open_event(u32 cls, u32 spec, u32 mode, u32 handler);
int k_close_event(u32 ev);
int k_wait_event(u32 ev);
int k_test_event(u32 ev);
int k_enable_event(u32 ev);
int k_disable_event(u32 ev);
int k_undeliver_event(u32 cls, u32 spec);

u32 k_open_thread(u32 pc, u32 sp, u32 gp);
int k_close_thread(u32 th);
int k_change_thread(u32 th);

/* Links the caller's own entry in at the head: within a priority the latest registered runs first,
   and its memory must stay intact while queued. */
int k_sys_enq_int_rp(u32 prio, u32 *entry);
int k_sys_deq_int_rp(u32 prio, u32 *entry);
u32 *k_get_b0_table(void);
u32 *k_get_c0_table(void);
int k_exec(ExecHeader *h, u32 argc, u32 argv);

/* System calls and other traps move the EPC on by 4; an interrupt leaves it, so the interrupted
   instruction still runs. */
void k_exception_c(u32 *tcb);

extern u32 k_b_table[K_B_COUNT];
extern u32 k_c_table[K_C_COUNT];
extern u32 k_vblank_count;

/* --- ROM ---------------------------------------------------------------- */
int cd_init(void);
int cd_read_sectors(u32 lba, u32 count, void *dst);
int cd_find_file(const char *path, u32 *lba, u32 *size);
int rom_load(const char *name, ExecHeader *h);
u32 rom_load_test(const char *name, ExecHeader *h);
int rom_cd_get_lbn(const char *name);
int rom_load_exec(const char *name, u32 stack_base, u32 stack_offset);
int rom_cd_read_sector(int count, int lba, void *buf);
int rom_cd_get_status(void);
void gpu_init_display(void);

/* --- shell (RAM 0x30000, entered once from the boot path) -------------- */
int shell_main(void);

#endif
