# Multiply and divide: signed/unsigned, HI/LO moves and the edge cases of
# division (by zero, most negative by -1).
#include "guest_test.h"

BEGIN_TEST
        RESULTS_INIT
        li      $8, -7
        li      $9, 3
        li      $10, 0x80000000
        li      $11, -1
        li      $12, 0xFFFFFFFF
        mult    $8, $9
        mflo    $2
        mfhi    $3
        RESULT($2, 0)
        RESULT($3, 1)
        multu   $12, $12
        mflo    $2
        mfhi    $3
        RESULT($2, 2)
        RESULT($3, 3)
        div     $0, $8, $9
        mflo    $2
        mfhi    $3
        RESULT($2, 4)
        RESULT($3, 5)
        divu    $0, $8, $9
        mflo    $2
        mfhi    $3
        RESULT($2, 6)
        RESULT($3, 7)
        div     $0, $8, $0              # signed, negative / 0
        mflo    $2
        mfhi    $3
        RESULT($2, 8)
        RESULT($3, 9)
        div     $0, $9, $0              # signed, positive / 0
        mflo    $2
        mfhi    $3
        RESULT($2, 10)
        RESULT($3, 11)
        divu    $0, $9, $0              # unsigned / 0
        mflo    $2
        mfhi    $3
        RESULT($2, 12)
        RESULT($3, 13)
        div     $0, $10, $11            # 0x80000000 / -1
        mflo    $2
        mfhi    $3
        RESULT($2, 14)
        RESULT($3, 15)
        mthi    $8
        mtlo    $9
        mfhi    $2
        mflo    $3
        RESULT($2, 16)
        RESULT($3, 17)
        mult    $10, $10
        mflo    $2
        mfhi    $3
        RESULT($2, 18)
        RESULT($3, 19)
        FINISH
END_TEST
