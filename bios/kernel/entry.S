# Kernel entry points that C cannot express: the exception handler, the
# A/B/C call dispatchers, the exception return and the jump into a program.
# Everything here runs from the RAM copy of the kernel.

        .set    noreorder
        .set    noat

# TCB byte offsets (registers at 8 + 4n).
#define TCB_REG(n)  (8 + 4 * (n))
#define TCB_EPC     0x88
#define TCB_HI      0x8C
#define TCB_LO      0x90
#define TCB_SR      0x94
#define TCB_CAUSE   0x98

        .text

# Exception handler, reached through the vector at 0x80000080 (lui/addiu
# k0 + jr k0). The interrupted registers go into the current TCB; the C part
# decides (interrupt, system call) and may make another TCB current; the
# registers of whichever TCB is current then are restored.
        .globl  k_exception
        .type   k_exception, @function
        .ent    k_exception
k_exception:
        lw      $26, 0x108($0)          # process control block
        nop
        lw      $26, 0($26)             # current TCB
        nop
        sw      $1, TCB_REG(1)($26)
        sw      $2, TCB_REG(2)($26)
        sw      $3, TCB_REG(3)($26)
        sw      $4, TCB_REG(4)($26)
        sw      $5, TCB_REG(5)($26)
        sw      $6, TCB_REG(6)($26)
        sw      $7, TCB_REG(7)($26)
        sw      $8, TCB_REG(8)($26)
        sw      $9, TCB_REG(9)($26)
        sw      $10, TCB_REG(10)($26)
        sw      $11, TCB_REG(11)($26)
        sw      $12, TCB_REG(12)($26)
        sw      $13, TCB_REG(13)($26)
        sw      $14, TCB_REG(14)($26)
        sw      $15, TCB_REG(15)($26)
        sw      $16, TCB_REG(16)($26)
        sw      $17, TCB_REG(17)($26)
        sw      $18, TCB_REG(18)($26)
        sw      $19, TCB_REG(19)($26)
        sw      $20, TCB_REG(20)($26)
        sw      $21, TCB_REG(21)($26)
        sw      $22, TCB_REG(22)($26)
        sw      $23, TCB_REG(23)($26)
        sw      $24, TCB_REG(24)($26)
        sw      $25, TCB_REG(25)($26)
        sw      $27, TCB_REG(27)($26)
        sw      $28, TCB_REG(28)($26)
        sw      $29, TCB_REG(29)($26)
        sw      $30, TCB_REG(30)($26)
        sw      $31, TCB_REG(31)($26)
        mfhi    $8
        sw      $8, TCB_HI($26)
        mflo    $8
        sw      $8, TCB_LO($26)
        mfc0    $8, $14
        sw      $8, TCB_EPC($26)
        mfc0    $8, $12
        sw      $8, TCB_SR($26)
        mfc0    $8, $13
        sw      $8, TCB_CAUSE($26)
        lui     $29, %hi(k_exc_stack_top)
        addiu   $29, $29, %lo(k_exc_stack_top)
        jal     k_exception_c
        move    $4, $26
        j       k_return_from_exception
        nop
        .end    k_exception
        .size   k_exception, . - k_exception

# ReturnFromException (B 17h) and the handler's own exit: restore the
# current TCB's registers and continue at its EPC with the interrupt state
# popped by rfe.
        .globl  k_return_from_exception
        .type   k_return_from_exception, @function
        .ent    k_return_from_exception
k_return_from_exception:
        lw      $26, 0x108($0)
        nop
        lw      $26, 0($26)
        nop
        lw      $8, TCB_HI($26)
        nop
        mthi    $8
        lw      $8, TCB_LO($26)
        nop
        mtlo    $8
        lw      $8, TCB_SR($26)
        nop
        mtc0    $8, $12
        lw      $1, TCB_REG(1)($26)
        lw      $2, TCB_REG(2)($26)
        lw      $3, TCB_REG(3)($26)
        lw      $4, TCB_REG(4)($26)
        lw      $5, TCB_REG(5)($26)
        lw      $6, TCB_REG(6)($26)
        lw      $7, TCB_REG(7)($26)
        lw      $8, TCB_REG(8)($26)
        lw      $9, TCB_REG(9)($26)
        lw      $10, TCB_REG(10)($26)
        lw      $11, TCB_REG(11)($26)
        lw      $12, TCB_REG(12)($26)
        lw      $13, TCB_REG(13)($26)
        lw      $14, TCB_REG(14)($26)
        lw      $15, TCB_REG(15)($26)
        lw      $16, TCB_REG(16)($26)
        lw      $17, TCB_REG(17)($26)
        lw      $18, TCB_REG(18)($26)
        lw      $19, TCB_REG(19)($26)
        lw      $20, TCB_REG(20)($26)
        lw      $21, TCB_REG(21)($26)
        lw      $22, TCB_REG(22)($26)
        lw      $23, TCB_REG(23)($26)
        lw      $24, TCB_REG(24)($26)
        lw      $25, TCB_REG(25)($26)
        lw      $27, TCB_REG(27)($26)
        lw      $28, TCB_REG(28)($26)
        lw      $29, TCB_REG(29)($26)
        lw      $30, TCB_REG(30)($26)
        lw      $31, TCB_REG(31)($26)
        lw      $26, TCB_EPC($26)
        nop
        jr      $26
        rfe
        .end    k_return_from_exception
        .size   k_return_from_exception, . - k_return_from_exception

# A/B/C calls: t1 holds the function number; out-of-range numbers and
# empty slots go to k_unimplemented. Every slot holds a function address.
        .globl  k_call_a
        .type   k_call_a, @function
        .ent    k_call_a
k_call_a:
        sltiu   $8, $9, 0xC0
        beqz    $8, 1f
        sll     $8, $9, 2
        lui     $10, 0x8000
        addu    $8, $8, $10
        lw      $8, 0x200($8)
        nop
        jr      $8
        nop
1:      j       k_unimplemented
        nop
        .end    k_call_a
        .size   k_call_a, . - k_call_a

        .globl  k_call_b
        .type   k_call_b, @function
        .ent    k_call_b
k_call_b:
        sltiu   $8, $9, 0x60
        beqz    $8, 1f
        sll     $8, $9, 2
        lui     $10, %hi(k_b_table)
        addu    $8, $8, $10
        lw      $8, %lo(k_b_table)($8)
        nop
        jr      $8
        nop
1:      j       k_unimplemented
        nop
        .end    k_call_b
        .size   k_call_b, . - k_call_b

        .globl  k_call_c
        .type   k_call_c, @function
        .ent    k_call_c
k_call_c:
        sltiu   $8, $9, 0x20
        beqz    $8, 1f
        sll     $8, $9, 2
        lui     $10, %hi(k_c_table)
        addu    $8, $8, $10
        lw      $8, %lo(k_c_table)($8)
        nop
        jr      $8
        nop
1:      j       k_unimplemented
        nop
        .end    k_call_c
        .size   k_call_c, . - k_call_c

# Calls this kernel does not provide return 0.
        .globl  k_unimplemented
        .type   k_unimplemented, @function
        .ent    k_unimplemented
k_unimplemented:
        jr      $31
        move    $2, $0
        .end    k_unimplemented
        .size   k_unimplemented, . - k_unimplemented

# k_exec_jump(pc, sp, gp, a0, a1): enter a loaded program. A program that
# returns lands at address 0, which ends the run.
        .globl  k_exec_jump
        .type   k_exec_jump, @function
        .ent    k_exec_jump
k_exec_jump:
        lw      $10, 16($29)            # a1 for the program (5th argument)
        move    $8, $4
        move    $29, $5
        move    $30, $5
        move    $28, $6
        move    $4, $7
        move    $5, $10
        move    $31, $0
        jr      $8
        nop
        .end    k_exec_jump
        .size   k_exec_jump, . - k_exec_jump

# ChangeThread system call: a0 = 3, a1 = the new TCB.
        .globl  k_change_thread_syscall
        .type   k_change_thread_syscall, @function
        .ent    k_change_thread_syscall
k_change_thread_syscall:
        move    $5, $4
        li      $4, 3
        syscall
        jr      $31
        nop
        .end    k_change_thread_syscall
        .size   k_change_thread_syscall, . - k_change_thread_syscall

# ExitCriticalSection for the kernel's own calls: a0 = 2, the system call.
        .globl  k_exit_critical
        .type   k_exit_critical, @function
        .ent    k_exit_critical
k_exit_critical:
        li      $4, 2
        syscall
        jr      $31
        nop
        .end    k_exit_critical
        .size   k_exit_critical, . - k_exit_critical

# FlushCache (A 44h): nothing is cached in a way guest code could observe
# here, so it only returns.
        .globl  k_flush_cache
        .type   k_flush_cache, @function
        .ent    k_flush_cache
k_flush_cache:
        jr      $31
        nop
        .end    k_flush_cache
        .size   k_flush_cache, . - k_flush_cache

        .bss
        .align  3
k_exc_stack:
        .space  0x800
        .globl  k_exc_stack_top
k_exc_stack_top:

# setjmp (A 13h): ra, sp, fp, s0-s7 and gp into the 12-word buffer; 0.
        .text
        .globl  k_setjmp
        .type   k_setjmp, @function
        .ent    k_setjmp
k_setjmp:
        sw      $31, 0($4)
        sw      $29, 4($4)
        sw      $30, 8($4)
        sw      $16, 12($4)
        sw      $17, 16($4)
        sw      $18, 20($4)
        sw      $19, 24($4)
        sw      $20, 28($4)
        sw      $21, 32($4)
        sw      $22, 36($4)
        sw      $23, 40($4)
        sw      $28, 44($4)
        jr      $31
        move    $2, $0
        .end    k_setjmp
        .size   k_setjmp, . - k_setjmp

# longjmp (A 14h): back to where setjmp filled the buffer, which then
# returns the value (1 when the value is 0, as in C).
        .globl  k_longjmp
        .type   k_longjmp, @function
        .ent    k_longjmp
k_longjmp:
        lw      $31, 0($4)
        lw      $29, 4($4)
        lw      $30, 8($4)
        lw      $16, 12($4)
        lw      $17, 16($4)
        lw      $18, 20($4)
        lw      $19, 24($4)
        lw      $20, 28($4)
        lw      $21, 32($4)
        lw      $22, 36($4)
        lw      $23, 40($4)
        lw      $28, 44($4)
        move    $2, $5
        bnez    $2, 1f
        nop
        li      $2, 1
1:      jr      $31
        nop
        .end    k_longjmp
        .size   k_longjmp, . - k_longjmp
