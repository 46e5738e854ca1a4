# Loads and stores of every width, sign and zero extension, unaligned word
# access with lwl/lwr/swl/swr, multiply/divide with hi/lo, and a COP0 move.
# Results are words from 0x80100000; the done word 0x80100FFC is 0x600DC0DE.
        .set noreorder
        .set noat
        .text
        .globl _start
        .type _start, @function
_start:
        lui     $23, 0x8010
        la      $8, data
        lb      $2, 0($8)               # 0x80 -> 0xFFFFFF80
        sw      $2, 0($23)
        lbu     $2, 0($8)
        sw      $2, 4($23)
        lh      $2, 2($8)               # 0x8281 -> 0xFFFF8281 (halfword at 2: bytes 0x81? see data)
        sw      $2, 8($23)
        lhu     $2, 2($8)
        sw      $2, 12($23)
        lw      $2, 4($8)
        sw      $2, 16($23)

        # unaligned load of the word at data+1
        lwl     $3, 4($8)
        lwr     $3, 1($8)
        sw      $3, 20($23)

        # unaligned store of 0xA1B2C3D4 at buffer+3, then read back aligned
        la      $9, buffer
        li      $10, 0xA1B2C3D4
        swl     $10, 6($9)
        swr     $10, 3($9)
        lw      $2, 0($9)
        sw      $2, 24($23)
        lw      $2, 4($9)
        sw      $2, 28($23)

        # sb / sh
        sb      $10, 8($9)
        sh      $10, 10($9)
        lw      $2, 8($9)
        sw      $2, 32($23)

        # multiply / divide
        li      $4, -7
        li      $5, 3
        mult    $4, $5
        mflo    $2
        sw      $2, 36($23)
        mfhi    $2
        sw      $2, 40($23)
        div     $0, $4, $5
        mflo    $2
        sw      $2, 44($23)
        mfhi    $2
        sw      $2, 48($23)
        li      $6, 0xFFFFFFFF
        multu   $6, $6
        mfhi    $2
        sw      $2, 52($23)
        divu    $0, $6, $0                  # divide by zero: lo all ones, hi the dividend
        mflo    $2
        sw      $2, 56($23)
        mfhi    $2
        sw      $2, 60($23)

        # coprocessor 0 move there and back
        li      $7, 0x1234
        mtc0    $7, $3
        nop
        mfc0    $2, $3
        nop
        sw      $2, 64($23)

        lui     $8, 0x600D
        ori     $8, $8, 0xC0DE
        jr      $31
        sw      $8, 0xFFC($23)
        .size _start, . - _start

        .data
        .align 2
data:   .byte 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87
buffer: .word 0x11111111, 0x22222222, 0x33333333
