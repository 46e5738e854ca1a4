# The kernel calls the kernel test programs use, through the A, B and C
# call vectors (function number in t1) and the system call.
        .set    noreorder
        .text

#define CALL(vec, name, num)        \
        .globl  name;               \
        .type   name, @function;    \
name:                               \
        li      $10, vec;           \
        jr      $10;                \
        li      $9, num;            \
        .size   name, . - name

CALL(0xA0, a_setjmp, 0x13)
CALL(0xA0, a_longjmp, 0x14)
CALL(0xA0, a_strcpy, 0x19)
CALL(0xA0, a_malloc, 0x33)
CALL(0xA0, a_free, 0x34)
CALL(0xA0, a_init_heap, 0x39)
CALL(0xA0, a_putchar, 0x3C)
CALL(0xA0, a_puts, 0x3E)
CALL(0xA0, a_printf, 0x3F)
CALL(0xA0, a_load_test, 0x41)
CALL(0xA0, a_gpu_send_dma, 0x47)
CALL(0xA0, a_gpu_cw, 0x49)
CALL(0xA0, a_gpu_cwp, 0x4A)
CALL(0xA0, a_add_cdrom_device, 0x96)
CALL(0xA0, a_add_memcard_device, 0x97)
CALL(0xA0, a_add_nullcon_driver, 0x99)
CALL(0xA0, a_cd_get_lbn, 0xA4)
CALL(0xB0, b_init_timer, 0x02)
CALL(0xB0, b_get_timer, 0x03)
CALL(0xB0, b_enable_timer_irq, 0x04)
CALL(0xB0, b_disable_timer_irq, 0x05)
CALL(0xB0, b_restart_timer, 0x06)
CALL(0xB0, b_open_event, 0x08)
CALL(0xB0, b_close_event, 0x09)
CALL(0xB0, b_wait_event, 0x0A)
CALL(0xB0, b_test_event, 0x0B)
CALL(0xB0, b_enable_event, 0x0C)
CALL(0xB0, b_alloc_kernel_memory, 0x00)
CALL(0xB0, b_init_pad2, 0x12)
CALL(0xB0, b_start_pad2, 0x13)
CALL(0xB0, b_stop_pad2, 0x14)
CALL(0xB0, b_pad_init_and_start, 0x15)
CALL(0xB0, b_return_from_exception, 0x17)
CALL(0xB0, b_reset_entry_int, 0x18)
CALL(0xB0, b_hook_entry_int, 0x19)
CALL(0xB0, b_putchar, 0x3D)
CALL(0xB0, b_puts, 0x3F)
CALL(0xB0, b_init_card2, 0x4A)
CALL(0xB0, b_start_card2, 0x4B)
CALL(0xB0, b_stop_card2, 0x4C)
CALL(0xB0, b_change_clear_pad, 0x5B)
CALL(0xC0, c_enqueue_timer_vblank_irqs, 0x00)
CALL(0xC0, c_enqueue_syscall_handler, 0x01)
CALL(0xC0, c_install_exception_handlers, 0x07)
CALL(0xC0, c_sys_init_memory, 0x08)
CALL(0xC0, c_change_clear_rcnt, 0x0A)
CALL(0xC0, c_install_devices, 0x12)
CALL(0xC0, c_adjust_a0_table, 0x1C)

        .globl  enter_critical
        .type   enter_critical, @function
enter_critical:
        li      $4, 1
        syscall
        jr      $31
        nop
        .size   enter_critical, . - enter_critical

        .globl  exit_critical
        .type   exit_critical, @function
exit_critical:
        li      $4, 2
        syscall
        jr      $31
        nop
        .size   exit_critical, . - exit_critical
