# Shifts: immediate and variable amounts (only the low 5 bits count).
#include "guest_test.h"

BEGIN_TEST
        RESULTS_INIT
        li      $8, 0x80000F01
        li      $9, 33                  # variable amount 33 acts as 1
        li      $10, 31
        sll     $2, $8, 4
        RESULT($2, 0)
        srl     $2, $8, 4
        RESULT($2, 1)
        sra     $2, $8, 4
        RESULT($2, 2)
        sll     $2, $8, 0
        RESULT($2, 3)
        sra     $2, $8, 31
        RESULT($2, 4)
        sllv    $2, $8, $9
        RESULT($2, 5)
        srlv    $2, $8, $9
        RESULT($2, 6)
        srav    $2, $8, $9
        RESULT($2, 7)
        srlv    $2, $8, $10
        RESULT($2, 8)
        srav    $2, $8, $10
        RESULT($2, 9)
        sllv    $2, $8, $0
        RESULT($2, 10)
        FINISH
END_TEST
