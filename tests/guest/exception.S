# Exception entry through the RAM vector: the program writes the standard
# vector (lui k0 / addiu k0 / jr k0 / nop) at 0x80000080 pointing at its own
# handler, clears SR.BEV and makes system calls with a0 values that no
# kernel serves itself (not 1-3). The handler (k0/k1 only) counts, records
# CAUSE, EPC and a0, and returns past the syscall with jr k0 / rfe.
#include "guest_test.h"

BEGIN_TEST
        RESULTS_INIT
        la      $8, handler
        lui     $9, 0x8000
        addiu   $10, $8, 0x7FFF         # hi half, rounded for the signed lo
        addiu   $10, $10, 1
        srl     $10, $10, 16
        lui     $11, 0x3C1A             # lui k0, hi
        or      $11, $11, $10
        sw      $11, 0x80($9)
        andi    $10, $8, 0xFFFF
        lui     $11, 0x275A             # addiu k0, k0, lo
        or      $11, $11, $10
        sw      $11, 0x84($9)
        lui     $11, 0x0340             # jr k0
        ori     $11, $11, 0x0008
        sw      $11, 0x88($9)
        sw      $0, 0x8C($9)            # nop

        mfc0    $12, $12
        lui     $13, 0xFFBF             # clear BEV (bit 22), keep the rest
        ori     $13, $13, 0xFFFF
        and     $12, $12, $13
        mtc0    $12, $12
        nop
        mfc0    $14, $12
        nop
        andi    $14, $14, 0x3F
        RESULT($14, 0)                  # interrupt/mode bits before

        li      $4, 0x10
        syscall
        li      $15, 0xAAAA             # runs after the return
        RESULT($15, 1)
        li      $4, 0x20
second: syscall
        li      $15, 0xBBBB
        RESULT($15, 2)
        mfc0    $14, $12
        nop
        andi    $14, $14, 0x3F
        RESULT($14, 3)                  # the same bits after two returns
        la      $14, second
        RESULT($14, 4)                  # where the second syscall sits
        FINISH
END_TEST

        .text
        .type   handler, @function
handler:
        lui     $27, RESULT_HI
        lw      $26, 0x40($27)
        nop
        addiu   $26, $26, 1
        sw      $26, 0x40($27)          # result 16: exceptions taken
        mfc0    $26, $13
        nop
        andi    $26, $26, 0x7C
        sw      $26, 0x44($27)          # result 17: exception code << 2
        sw      $4, 0x4C($27)           # result 19: a0 of the last call
        mfc0    $26, $14
        nop
        sw      $26, 0x48($27)          # result 18: EPC of the last call
        addiu   $26, $26, 4
        jr      $26
        rfe
        .size   handler, . - handler
