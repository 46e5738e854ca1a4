# Multiplies and divides inside straight register work: the unit's result
# read at once (the interlock waits), read after enough instructions (no
# wait), read while a load's latency is still outstanding (the wait uses
# up the load's shadow), and a divide in a branch's delay slot, in loops. The cycle count and registers are what the comparison with the
# interpreter looks at; the words from 0x80100000 are sums. The done word
# 0x80100FFC is 0x600DC0DE.
        .set noreorder
        .set noat
        .text
        .globl _start
        .type _start, @function
_start:
        move    $30, $31
        lui     $23, 0x8010
        la      $8, table

        # 1: divide, then its quotient read at once, as a table index
        move    $3, $0
        li      $10, 20
        li      $12, 28
1:      addiu   $10, $10, -1
        sll     $4, $10, 4
        divu    $0, $4, $12
        mflo    $5
        sltu    $6, $5, $10
        addu    $3, $3, $5
        addu    $3, $3, $6
        mfhi    $7
        bne     $10, $0, 1b
        addu    $3, $3, $7
        sw      $3, 0($23)

        # 2: multiply, then enough work that the product is ready
        move    $3, $0
        li      $10, 16
2:      addiu   $10, $10, -1
        mult    $10, $10
        addu    $4, $3, $10
        sll     $4, $4, 1
        xor     $3, $3, $4
        addiu   $3, $3, 7
        srl     $4, $3, 2
        addu    $3, $3, $4
        or      $4, $4, $10
        subu    $3, $3, $4
        mflo    $5
        bne     $10, $0, 2b
        addu    $3, $3, $5
        sw      $3, 4($23)

        # 3: a load whose latency is still outstanding when the quotient
        # is read: the wait uses up the load's shadow
        move    $3, $0
        li      $10, 8
        move    $11, $8
        li      $12, 3
3:      divu    $0, $3, $12
        lw      $2, 0($11)
        mflo    $5
        addu    $3, $3, $2
        addu    $3, $3, $5
        addiu   $10, $10, -1
        bne     $10, $0, 3b
        addiu   $11, $11, 4
        sw      $3, 8($23)

        # 4: a signed divide in the delay slot of the loop's branch, read
        # at the top of the next pass
        move    $3, $0
        li      $10, 12
        li      $12, -3
        div     $0, $10, $12
4:      mflo    $5
        mfhi    $6
        addu    $3, $3, $5
        subu    $3, $3, $6
        addiu   $10, $10, -1
        bne     $10, $0, 4b
        div     $0, $3, $12
        sw      $3, 12($23)

        li      $2, 0x600DC0DE
        sw      $2, 0xFFC($23)
        jr      $30
        nop

        .data
        .balign 4
table:
        .word   0x00000011, 0x00000122, 0x00001233, 0x00012344
        .word   0x80008055, 0x00123466, 0x01234577, 0x12345688
