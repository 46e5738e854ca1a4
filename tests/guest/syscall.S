# System calls served without any handler installed: EnterCriticalSection
# (a0 = 1) returns the previous interrupt-enable bit and clears it,
# ExitCriticalSection (a0 = 2) sets SR bits 0 and 10. The code after each
# syscall runs on.
#include "guest_test.h"

BEGIN_TEST
        RESULTS_INIT
        mfc0    $8, $12
        li      $9, 0xFFBFFFFA          # clear BEV and IEc (bit 0), IEp (bit 2)
        and     $8, $8, $9
        mtc0    $8, $12
        li      $4, 2                   # ExitCriticalSection
        syscall
        mfc0    $2, $12
        nop
        andi    $2, $2, 0x0401
        RESULT($2, 0)
        li      $4, 1                   # EnterCriticalSection: was enabled
        syscall
        RESULT($2, 1)
        mfc0    $3, $12
        nop
        andi    $3, $3, 0x0001
        RESULT($3, 2)
        li      $4, 1                   # again: now it was disabled
        syscall
        RESULT($2, 3)
        li      $5, 0x1234              # the code after a syscall runs on
        RESULT($5, 4)
        FINISH
END_TEST
