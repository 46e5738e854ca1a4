# The geometry engine through every kind of COP2 instruction: control and
# data moves, vertex loads with lwc2, screen stores with swc2, and the
# commands RTPT, NCLIP, AVSZ3, SQR, MVMVA, NCDS and GPF. A read right after a
# command waits for the engine, so the cycle count covers the latencies.
#include "guest_test.h"

#define CMD(c) .word 0x4A000000 | (c)
#define SF (1 << 19)

        .data
        .align  2
# V0 (10, 0, 0x1000), V1 (0, 20, 0x2000), V2 (-30, 0, 0x800)
verts:  .word   0x0000000A, 0x00001000, 0x00140000, 0x00002000, 0x0000FFE2, 0x00000800

BEGIN_TEST
        RESULTS_INIT
        la      $9, verts
        # Identity rotation, no translation, offset (160, 120), H = 0x800,
        # DQA = 1, DQB = 0, ZSF3 = 0x155.
        li      $8, 0x1000
        ctc2    $8, $0
        ctc2    $0, $1
        ctc2    $8, $2
        ctc2    $0, $3
        ctc2    $8, $4
        ctc2    $0, $5
        ctc2    $0, $6
        ctc2    $0, $7
        lui     $8, 160
        ctc2    $8, $24
        lui     $8, 120
        ctc2    $8, $25
        li      $8, 0x800
        ctc2    $8, $26
        li      $8, 1
        ctc2    $8, $27
        ctc2    $0, $28
        li      $8, 0x155
        ctc2    $8, $29
        lwc2    $0, 0($9)
        lwc2    $1, 4($9)
        lwc2    $2, 8($9)
        lwc2    $3, 12($9)
        lwc2    $4, 16($9)
        lwc2    $5, 20($9)
        nop
        CMD(SF | 0x30)                  # RTPT
        swc2    $12, 0($23)             # word 0: SXY0 (165, 120)
        swc2    $13, 4($23)             # word 1: SXY1 (160, 125)
        swc2    $14, 8($23)             # word 2: SXY2 (130, 120)
        mfc2    $2, $19                 # SZ3
        cfc2    $3, $31                 # FLAG
        mfc2    $4, $24                 # MAC0 = n * DQA = 0x10000
        nop
        RESULT($2, 3)
        RESULT($3, 4)
        RESULT($4, 5)
        nop
        CMD(0x06)                       # NCLIP: 175
        mfc2    $2, $24
        nop
        RESULT($2, 6)
        CMD(0x2D)                       # AVSZ3: 0x155 * 0x3800
        mfc2    $2, $7
        mfc2    $3, $24
        nop
        RESULT($2, 7)
        RESULT($3, 8)
        # SQR of (3, -4, 0x1000)
        li      $8, 3
        mtc2    $8, $9
        li      $8, -4
        mtc2    $8, $10
        li      $8, 0x1000
        mtc2    $8, $11
        nop
        CMD(SF | 0x28)
        mfc2    $2, $11
        mfc2    $3, $25
        nop
        RESULT($2, 9)
        RESULT($3, 10)
        # MVMVA RT * V0 + TR with TR (1, 2, 3)
        li      $8, 1
        ctc2    $8, $5
        li      $8, 2
        ctc2    $8, $6
        li      $8, 3
        ctc2    $8, $7
        nop
        CMD(SF | 0x12)
        mfc2    $2, $25
        mfc2    $3, $11
        nop
        RESULT($2, 11)
        RESULT($3, 12)
        # NCDS of (0x800, 0x400, 0x200) with RGBC 0x30204080 and IR0 = 0.5:
        # L and LR 1.0 on the diagonal, BK (0x100, 0, 0), FC (0x1000, 0x800, 0)
        li      $8, 0x1000
        ctc2    $8, $8
        ctc2    $0, $9
        ctc2    $8, $10
        ctc2    $0, $11
        ctc2    $8, $12
        ctc2    $8, $16
        ctc2    $0, $17
        ctc2    $8, $18
        ctc2    $0, $19
        ctc2    $8, $20
        ctc2    $8, $21
        li      $8, 0x100
        ctc2    $8, $13
        ctc2    $0, $14
        ctc2    $0, $15
        li      $8, 0x800
        ctc2    $8, $22
        ctc2    $0, $23
        mtc2    $8, $8
        li      $8, 0x04000800
        mtc2    $8, $0
        li      $8, 0x200
        mtc2    $8, $1
        li      $8, 0x30204080
        mtc2    $8, $6
        nop
        CMD(SF | 0x13)
        swc2    $22, 52($23)            # word 13: RGB2
        # LZCR and IRGB/ORGB
        li      $8, 0xFFFF
        mtc2    $8, $30
        li      $8, 0x7FFF
        mtc2    $8, $28
        nop
        mfc2    $2, $31
        mfc2    $3, $9
        mfc2    $4, $29
        nop
        RESULT($2, 14)
        RESULT($3, 15)
        RESULT($4, 16)
        # GPF without sf: every IR and colour saturates
        li      $8, 0x1000
        mtc2    $8, $9
        li      $8, 0x200
        mtc2    $8, $10
        li      $8, -0x100
        mtc2    $8, $11
        nop
        CMD(0x3D)
        mfc2    $2, $22
        cfc2    $3, $31
        nop
        RESULT($2, 17)
        RESULT($3, 18)
        # VZ0 reads back zero-extended
        li      $8, 0xFFFF8000
        mtc2    $8, $1
        nop
        mfc2    $2, $1
        nop
        RESULT($2, 19)
        FINISH
END_TEST
