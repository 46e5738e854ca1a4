# A miniature BIOS for the generator tests. The reset code calls a shell
# function and a kernel function, each of which returns to a label of the
# reset code; the kernel function holds the cases that only BIOS code has:
# misaligned accesses, overflow traps and system calls that may move on.
        .set noreorder
        .set noat

        .section .text.rom, "ax", @progbits
        .globl reset
        .type reset, @function
reset:
        move    $30, $31                # the caller's return address
        lui     $23, 0x8010
        la      $8, shell_add           # shell: RAM 0x80030000, keyed by ROM
        jalr    $8
        li      $4, 20
        sw      $2, 0($23)
        la      $8, kernel_sum          # kernel: RAM 0x80000500, keyed by RAM
        jalr    $8
        li      $4, 4
        sw      $2, 4($23)
        lui     $8, 0x600D
        ori     $8, $8, 0xC0DE
        jr      $30
        sw      $8, 0xFFC($23)
        .size reset, . - reset

        .section .text.shell, "ax", @progbits
        .globl shell_add
        .type shell_add, @function
shell_add:
        jr      $31
        addiu   $2, $4, 22
        .size shell_add, . - shell_add

        .section .text.kernel, "ax", @progbits
        .globl kernel_sum
        .type kernel_sum, @function
kernel_sum:
        move    $2, $0
1:      addu    $2, $2, $4
        addiu   $4, $4, -1
        bgtz    $4, 1b
        nop
        jr      $31
        nop
        .size kernel_sum, . - kernel_sum

        .globl kernel_traps
        .type kernel_traps, @function
kernel_traps:
        lw      $2, 0($4)               # a0 misaligned: address error
        add     $2, $5, $6              # overflow trap
        syscall                         # the runtime may move on
        addiu   $2, $2, 1
        jr      $31
        nop
        .size kernel_traps, . - kernel_traps
