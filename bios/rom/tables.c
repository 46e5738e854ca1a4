/* Initial contents of the A, B and C call tables, copied to RAM at boot.
 * Numbers follow the console kernel's call numbering; empty slots answer 0
 * through k_unimplemented. */
#include "bios.h"
#include "rom.h"

/* Builds the three call tables in RAM from short constant lists. Each list pairs a call number
   with a function address, which F turns into a 32-bit word. rom_install_call_tables passes each
   list to fill, which gives the whole table a default before placing the listed functions.
   rom_install_kernel runs it after clearing low RAM and copying the kernel. */
#define F(fn) ((u32)(fn))

/* number is an index in words, not a byte offset: call 0x3C lands 0xF0 bytes into its table. */
typedef struct {
    u16 number;
    u32 fn;
} CallSlot;

/* Order in the list does not matter, but each number must be below K_A_COUNT, as fill does not
   check it. If a number appeared twice, the later entry would win. */
static const CallSlot a_calls[] = {
    {0x13, F(k_setjmp)},      {0x14, F(k_longjmp)},    {0x17, F(k_strcmp)},
    {0x19, F(k_strcpy)},      {0x1B, F(k_strlen)},     {0x25, F(k_toupper)},
    {0x28, F(k_bzero)},       {0x2A, F(k_memcpy)},     {0x2B, F(k_memset)},
    {0x33, F(k_malloc)},      {0x34, F(k_free)},       {0x39, F(k_init_heap)},
    {0x3C, F(k_putchar)},     {0x3E, F(k_puts)},       {0x3F, F(k_printf)},
    {0x41, F(rom_load_test)}, {0x42, F(rom_load)},     {0x43, F(k_exec)},
    {0x44, F(k_flush_cache)}, {0x47, F(k_gpu_send_dma)}, {0x49, F(k_gpu_cw)},
    {0x4A, F(k_gpu_cwp)},     {0x51, F(rom_load_exec)}, {0x96, F(k_setup_done)},
    {0x97, F(k_setup_done)},  {0x99, F(k_setup_done)}, {0x9C, F(k_set_conf)},
    {0x9D, F(k_get_conf)},    {0xA4, F(rom_cd_get_lbn)}, {0xA5, F(rom_cd_read_sector)},
    {0xA6, F(rom_cd_get_status)},
};

/* Console output is reachable from two tables: 0x3D and 0x3F here are the same functions as 0x3C
   and 0x3E in the A list. */
static const CallSlot b_calls[] = {
    {0x00, F(k_alloc_kernel_memory)}, {0x01, F(k_free_kernel_memory)},
    {0x02, F(k_init_timer)},          {0x03, F(k_get_timer)},
    {0x04, F(k_enable_timer_irq)},    {0x05, F(k_disable_timer_irq)},
    {0x06, F(k_restart_timer)},       {0x07, F(k_deliver_event)},
    {0x08, F(k_open_event)},          {0x09, F(k_close_event)},
    {0x0A, F(k_wait_event)},          {0x0B, F(k_test_event)},
    {0x0C, F(k_enable_event)},        {0x0D, F(k_disable_event)},
    {0x0E, F(k_open_thread)},         {0x0F, F(k_close_thread)},
    {0x10, F(k_change_thread)},       {0x12, F(k_init_pad2)},
    {0x13, F(k_start_pad2)},          {0x14, F(k_stop_pad2)},
    {0x15, F(k_pad_init_and_start)},
    {0x17, F(k_return_from_exception)}, {0x18, F(k_reset_entry_int)},
    {0x19, F(k_hook_entry_int)},
    {0x20, F(k_undeliver_event)},     {0x3D, F(k_putchar)},
    {0x3F, F(k_puts)},                {0x4A, F(k_init_card2)},
    {0x4B, F(k_start_card2)},         {0x4C, F(k_stop_card2)},
    {0x56, F(k_get_c0_table)},        {0x57, F(k_get_b0_table)},
    {0x5B, F(k_change_clear_pad)},
};

static const CallSlot c_calls[] = {
    {0x00, F(k_setup_done)},     {0x01, F(k_setup_done)},   {0x02, F(k_sys_enq_int_rp)},
    {0x03, F(k_sys_deq_int_rp)}, {0x07, F(k_setup_done)},   {0x08, F(k_sys_init_memory)},
    {0x0A, F(k_change_clear_rcnt)}, {0x12, F(k_setup_done)}, {0x1C, F(k_setup_done)},
};

static void fill(volatile u32 *table, u32 count, const CallSlot *slots, u32 n)
{
    /* The default must go in first; run after the second loop, it would wipe out the listed
       functions. */
    for (u32 i = 0; i < count; i++)
        table[i] = F(k_unimplemented);
    for (u32 i = 0; i < n; i++)
        table[slots[i].number] = slots[i].fn;
}

void rom_install_call_tables(void)
{
    /* The entry count comes from the array's size, so a call can be added by editing its list
       alone. */
    fill((volatile u32 *)K_A_TABLE, K_A_COUNT, a_calls, sizeof a_calls / sizeof a_calls[0]);
    fill(k_b_table, K_B_COUNT, b_calls, sizeof b_calls / sizeof b_calls[0]);
    fill(k_c_table, K_C_COUNT, c_calls, sizeof c_calls / sizeof c_calls[0]);
}
