# Load-delay timing around block boundaries: loads whose latency is still
# outstanding when the next block starts, a load in a delay slot, two loads
# into one register back to back, a load into r0, a coprocessor move, loads
# from the scratchpad between RAM loads, and loops of short blocks mixing
# all of these. The cycle count and registers are what the comparison with
# the interpreter looks at; the words from 0x80100000 are sums that the
# tests check. The done word 0x80100FFC is 0x600DC0DE.
        .set noreorder
        .set noat
        .text
        .globl _start
        .type _start, @function
_start:
        move    $30, $31
        lui     $23, 0x8010
        la      $8, table
        lui     $20, 0x1F80             # scratchpad
        li      $9, 0x1234
        sw      $9, 0($20)
        li      $9, 0x5678
        sw      $9, 4($20)

        # 1: latency outstanding across a block start (load, then no use
        # before the branch), summed over a loop
        move    $3, $0
        li      $10, 8
        move    $11, $8
1:      lw      $2, 0($11)
        nop
        addiu   $10, $10, -1
        bne     $10, $0, 2f
        nop
2:      addu    $3, $3, $2              # first use in the next block
        bne     $10, $0, 1b
        addiu   $11, $11, 4
        sw      $3, 0($23)

        # 2: a load in a delay slot, its value used at the branch target
        move    $3, $0
        li      $10, 8
        move    $11, $8
3:      addiu   $10, $10, -1
        bne     $10, $0, 4f
        lbu     $2, 1($11)
4:      addu    $3, $3, $2
        addiu   $11, $11, 4
        bne     $10, $0, 3b
        nop
        sw      $3, 4($23)

        # 3: two loads into one register back to back, then a stretch with
        # a load; a load into r0; a coprocessor move between loads
        lw      $2, 0($8)
        lw      $2, 4($8)
        addiu   $4, $2, 1
        lh      $5, 8($8)
        addu    $4, $4, $5
        lw      $0, 12($8)
        addiu   $4, $4, 3
        lhu     $6, 14($8)
        mfc0    $7, $12
        addu    $4, $4, $6
        lb      $6, 16($8)
        addu    $4, $4, $6
        sw      $4, 8($23)

        # 4: scratchpad loads between RAM loads in one stretch, in a loop
        move    $3, $0
        li      $10, 6
        move    $11, $8
5:      lw      $2, 0($11)
        lw      $5, 0($20)
        addu    $3, $3, $2
        lhu     $6, 4($20)
        addu    $3, $3, $5
        lbu     $7, 3($11)
        addu    $3, $3, $6
        addiu   $10, $10, -1
        addu    $3, $3, $7
        bne     $10, $0, 5b
        addiu   $11, $11, 4
        sw      $3, 12($23)

        # 5: a call whose return carries a load in its delay slot, the
        # value used in the caller's next block
        move    $3, $0
        li      $10, 5
6:      jal     sub5
        addiu   $10, $10, -1
        bne     $10, $0, 6b
        addu    $3, $3, $13
        sw      $3, 16($23)

        # 6: a block of one load, then a short stretch entered with that
        # load outstanding, whose branch goes back to a stretch that is
        # entered past its settled test only from a known-settled board
        move    $3, $0
        move    $12, $0
        li      $10, 6
        move    $11, $8
        bne     $0, $0, 9f              # never taken: makes 9 a block start
        nop
        b       8f
        nop
7:      addiu   $12, $12, 1
        addu    $3, $3, $12
        addiu   $12, $12, 2
        addu    $3, $3, $2
8:      lw      $2, 0($11)
9:      addiu   $10, $10, -1
        bne     $10, $0, 7b
        addiu   $11, $11, 4
        addu    $3, $3, $12
        sw      $3, 20($23)

        li      $2, 0x600DC0DE
        sw      $2, 0xFFC($23)
        jr      $30
        nop

sub5:   lw      $2, 0($8)
        addu    $3, $3, $10
        jr      $31
        lw      $13, 4($8)

        .data
        .balign 4
table:
        .word   0x00000011, 0x00000122, 0x00001233, 0x00012344
        .word   0x80008055, 0x00123466, 0x01234577, 0x12345688
