# Control flow the generator must get right: loops on internal labels, calls
# that resume at their return address, a call into the middle of another
# function, a function that runs on into the next one, linking branches,
# jalr with its own link register, and work done in delay slots.
# Results are words from 0x80100000; the done word 0x80100FFC is 0x600DC0DE.
        .set noreorder
        .set noat
        .text
        .globl _start
        .type _start, @function
_start:
        lui     $23, 0x8010
        addiu   $29, $29, -16
        sw      $31, 12($29)

        # 0: sum 1..10 with a backward branch
        move    $2, $0
        li      $8, 10
1:      addu    $2, $2, $8
        addiu   $8, $8, -1
        bnez    $8, 1b
        nop
        sw      $2, 0($23)

        # 1: a call whose delay slot sets the argument
        jal     triple
        li      $4, 14
        sw      $2, 4($23)

        # 2: a call into the middle of another function
        jal     add_tail
        li      $4, 5
        sw      $2, 8($23)

        # 3: a function that runs on into the next one
        jal     runs_on
        li      $4, 3
        sw      $2, 12($23)

        # 4: bltzal links and branches; bgezal with a positive value
        li      $9, -1
        move    $10, $0
        bltzal  $9, linked
        addiu   $10, $10, 1             # delay slot runs either way
        sw      $10, 16($23)

        # 5: jalr with s1 as the link register
        la      $8, via_s1
        jalr    $17, $8
        li      $4, 40
        sw      $2, 20($23)

        # 6: a branch not taken still runs its delay slot
        li      $11, 7
        beq     $11, $0, 2f
        addiu   $11, $11, 100
2:      sw      $11, 24($23)

        # 7: system call (EnterCriticalSection, which every kernel serves)
        li      $4, 1
        syscall
        sw      $0, 28($23)

        lw      $31, 12($29)
        addiu   $29, $29, 16
        lui     $8, 0x600D
        ori     $8, $8, 0xC0DE
        jr      $31
        sw      $8, 0xFFC($23)
        .size _start, . - _start

        .type triple, @function
triple:
        sll     $2, $4, 1
        jr      $31
        addu    $2, $2, $4
        .size triple, . - triple

        # add_ten(x) = x + 10; add_tail enters after its first instruction.
        .type add_ten, @function
add_ten:
        addiu   $4, $4, 7
        .globl add_tail
add_tail:
        addiu   $4, $4, 3
        jr      $31
        move    $2, $4
        .size add_ten, . - add_ten

        # runs_on(x) = (x * 4) + 1: the first half has no return.
        .type runs_on, @function
runs_on:
        sll     $4, $4, 2
        .size runs_on, . - runs_on
        .type plus_one, @function
plus_one:
        jr      $31
        addiu   $2, $4, 1
        .size plus_one, . - plus_one

        # linked: the link register holds the bltzal's return address.
        .type linked, @function
linked:
        la      $12, _start
        subu    $12, $31, $12
        jr      $31
        addu    $10, $10, $12
        .size linked, . - linked

        .type via_s1, @function
via_s1:
        jr      $17
        addiu   $2, $4, 2
        .size via_s1, . - via_s1
