# Branches and jumps: taken and not taken for every condition, the delay
# slot executing in both cases, and bltzal/bgezal linking even when not
# taken. Each step adds a distinct bit to a mask so a wrong path shows.
#include "guest_test.h"

BEGIN_TEST
        RESULTS_INIT
        move    $16, $31                # keep the caller's return address
        li      $8, -3
        li      $9, 5
        move    $2, $0                  # taken mask
        move    $3, $0                  # delay-slot count

        beq     $9, $9, 1f
        addiu   $3, $3, 1
        ori     $2, $2, 0x8000          # skipped
1:      ori     $2, $2, 0x0001
        bne     $8, $9, 1f
        addiu   $3, $3, 1
        ori     $2, $2, 0x8000
1:      ori     $2, $2, 0x0002
        blez    $8, 1f
        addiu   $3, $3, 1
        ori     $2, $2, 0x8000
1:      ori     $2, $2, 0x0004
        bgtz    $9, 1f
        addiu   $3, $3, 1
        ori     $2, $2, 0x8000
1:      ori     $2, $2, 0x0008
        bltz    $8, 1f
        addiu   $3, $3, 1
        ori     $2, $2, 0x8000
1:      ori     $2, $2, 0x0010
        bgez    $0, 1f                  # zero counts as >= 0
        addiu   $3, $3, 1
        ori     $2, $2, 0x8000
1:      ori     $2, $2, 0x0020
        blez    $0, 1f                  # and as <= 0
        addiu   $3, $3, 1
        ori     $2, $2, 0x8000
1:      ori     $2, $2, 0x0040

        # Not taken: fall through, delay slot still runs.
        beq     $8, $9, 2f
        addiu   $3, $3, 1
        ori     $2, $2, 0x0100
        bne     $9, $9, 2f
        addiu   $3, $3, 1
        ori     $2, $2, 0x0200
        bgtz    $8, 2f
        addiu   $3, $3, 1
        ori     $2, $2, 0x0400
        bltz    $9, 2f
        addiu   $3, $3, 1
        ori     $2, $2, 0x0800
        j       3f
        addiu   $3, $3, 1
2:      ori     $2, $2, 0x4000          # never reached
3:
        RESULT($2, 0)
        RESULT($3, 1)

        # Linking branches: ra is written whether or not the branch is taken.
        move    $31, $0
        bltzal  $9, 4f                  # not taken, links
        nop
        move    $4, $31
        la      $5, 4f
        bgezal  $9, 5f                  # taken, links
        nop
4:      ori     $2, $2, 0x2000          # not reached
5:      subu    $6, $31, $5             # 0: ra is the address after the delay slot
        RESULT($4, 2)
        RESULT($6, 3)
        la      $7, _start
        subu    $4, $4, $7              # offset of the return address in _start
        RESULT($4, 4)

        # A branch back: a short counted loop with work in the delay slot.
        li      $10, 10
        move    $11, $0
6:      addiu   $10, $10, -1
        bnez    $10, 6b
        addiu   $11, $11, 3
        RESULT($11, 5)

        move    $31, $16
        FINISH
END_TEST
