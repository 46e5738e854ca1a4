# Loads and stores of every width, sign and zero extension, and unaligned
# word access with lwl/lwr and swl/swr at each byte offset. The loaded value
# is never used in the load delay slot.
#include "guest_test.h"

        .data
        .align  2
src:    .byte   0x81, 0x02, 0x83, 0x04, 0x85, 0x06, 0x87, 0x08
        .byte   0x89, 0x0A, 0x8B, 0x0C, 0x8D, 0x0E, 0x8F, 0x10
dst:    .space  32

BEGIN_TEST
        RESULTS_INIT
        la      $8, src
        la      $9, dst
        lb      $2, 0($8)
        lbu     $3, 0($8)
        lh      $4, 2($8)
        lhu     $5, 2($8)
        lw      $6, 4($8)
        nop
        RESULT($2, 0)
        RESULT($3, 1)
        RESULT($4, 2)
        RESULT($5, 3)
        RESULT($6, 4)
        lb      $2, 1($8)
        lh      $3, 6($8)
        nop
        RESULT($2, 5)
        RESULT($3, 6)

        # Unaligned word loads at offsets 1, 2, 3 (the usual lwl/lwr pair).
        li      $2, 0x11111111
        lwl     $2, 4($8)
        lwr     $2, 1($8)
        nop
        RESULT($2, 7)
        li      $2, 0x22222222
        lwl     $2, 5($8)
        lwr     $2, 2($8)
        nop
        RESULT($2, 8)
        li      $2, 0x33333333
        lwl     $2, 6($8)
        lwr     $2, 3($8)
        nop
        RESULT($2, 9)
        # Each half alone merges into the old register value.
        li      $2, 0x44444444
        lwl     $2, 9($8)
        nop
        RESULT($2, 10)
        li      $2, 0x55555555
        lwr     $2, 9($8)
        nop
        RESULT($2, 11)

        # Stores: bytes, halfwords, words, then unaligned words.
        li      $10, 0xA1B2C3D4
        sb      $10, 0($9)
        sb      $10, 3($9)
        sh      $10, 4($9)
        sh      $10, 10($9)
        sw      $10, 12($9)
        swl     $10, 19($9)             # swl/swr pair on an aligned word:
        swr     $10, 16($9)             # a plain word store
        swl     $10, 22($9)             # alone, offset 2: bytes 20..22
        swr     $10, 25($9)             # alone, offset 1: bytes 25..27
        swl     $10, 29($9)             # alone, offset 1: bytes 28..29
        swr     $10, 30($9)             # alone, offset 2: bytes 30..31
        lw      $2, 0($9)
        lw      $3, 4($9)
        lw      $4, 8($9)
        lw      $5, 12($9)
        lw      $6, 16($9)
        lw      $7, 20($9)
        lw      $11, 24($9)
        lw      $12, 28($9)
        nop
        RESULT($2, 12)
        RESULT($3, 13)
        RESULT($4, 14)
        RESULT($5, 15)
        RESULT($6, 16)
        RESULT($7, 17)
        RESULT($11, 18)
        RESULT($12, 19)
        FINISH
END_TEST
