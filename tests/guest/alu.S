# ALU: register and immediate arithmetic, logic and comparisons.
# Results (words from 0x80100000): see bios/README.md, "alu".
#include "guest_test.h"

BEGIN_TEST
        RESULTS_INIT
        li      $8, 0x7FFFFFFF
        li      $9, 0x80000001
        li      $10, -5
        li      $11, 12345
        addu    $2, $8, $9
        RESULT($2, 0)
        subu    $2, $8, $9
        RESULT($2, 1)
        and     $2, $8, $9
        RESULT($2, 2)
        or      $2, $8, $9
        RESULT($2, 3)
        xor     $2, $8, $9
        RESULT($2, 4)
        nor     $2, $8, $9
        RESULT($2, 5)
        slt     $2, $8, $9
        RESULT($2, 6)
        sltu    $2, $8, $9
        RESULT($2, 7)
        slt     $2, $9, $8
        RESULT($2, 8)
        addiu   $2, $10, -1000
        RESULT($2, 9)
        slti    $2, $10, -4
        RESULT($2, 10)
        sltiu   $2, $10, 5
        RESULT($2, 11)
        andi    $2, $11, 0xFF0F
        RESULT($2, 12)
        ori     $2, $11, 0x8000
        RESULT($2, 13)
        xori    $2, $11, 0xFFFF
        RESULT($2, 14)
        lui     $2, 0xABCD
        RESULT($2, 15)
        add     $2, $11, $10
        RESULT($2, 16)
        sub     $2, $11, $10
        RESULT($2, 17)
        addi    $2, $11, -7
        RESULT($2, 18)
        addiu   $0, $0, 5               # writes to r0 are dropped
        RESULT($0, 19)
        sltiu   $2, $10, -4             # immediate sign-extended, compared unsigned
        RESULT($2, 20)
        FINISH
END_TEST
