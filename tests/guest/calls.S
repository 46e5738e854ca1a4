# Calls and returns: jal, jalr (with an explicit link register), jr through
# a register loaded from a table of function addresses, nested calls with
# the return address saved on the stack, and a tail jump.
#include "guest_test.h"

BEGIN_TEST
        RESULTS_INIT
        addiu   $29, $29, -16
        sw      $31, 12($29)
        move    $2, $0

        jal     add_one
        li      $4, 41                  # delay slot sets the argument
        RESULT($2, 0)

        la      $8, add_two
        jalr    $8
        move    $4, $2
        RESULT($2, 1)

        la      $8, via_s1
        jalr    $17, $8                 # link into s1; via_s1 returns through it
        move    $4, $2
        RESULT($2, 2)
        la      $9, _start
        subu    $9, $17, $9
        RESULT($9, 6)                   # link offset: just after the delay slot

        la      $9, table
        lw      $8, 4($9)               # table[1] = times_three
        li      $4, 7
        jalr    $8
        nop
        RESULT($2, 3)

        jal     nested
        li      $4, 5
        RESULT($2, 4)

        jal     tail_caller
        li      $4, 100
        RESULT($2, 5)

        lw      $31, 12($29)
        addiu   $29, $29, 16
        FINISH
END_TEST

        .text
        .type   add_one, @function
add_one:
        jr      $31
        addiu   $2, $4, 1
        .size   add_one, . - add_one

        .type   add_two, @function
add_two:
        jr      $31
        addiu   $2, $4, 2
        .size   add_two, . - add_two

        .type   via_s1, @function
via_s1:
        jr      $17
        addiu   $2, $4, 10
        .size   via_s1, . - via_s1

        .type   times_three, @function
times_three:
        sll     $2, $4, 1
        jr      $31
        addu    $2, $2, $4
        .size   times_three, . - times_three

# nested(x) = add_two(add_one(x)) * 3
        .type   nested, @function
nested:
        addiu   $29, $29, -8
        sw      $31, 4($29)
        jal     add_one
        nop
        jal     add_two
        move    $4, $2
        jal     times_three
        move    $4, $2
        lw      $31, 4($29)
        nop
        jr      $31
        addiu   $29, $29, 8
        .size   nested, . - nested

# tail_caller(x) = add_two(x - 1), by a tail jump
        .type   tail_caller, @function
tail_caller:
        j       add_two
        addiu   $4, $4, -1
        .size   tail_caller, . - tail_caller

        .section .rodata
        .align  2
table:  .word   add_one, times_three, add_two
