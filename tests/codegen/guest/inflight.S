# Blocks entered while loads are still in flight: a block end leaves a
# load's latency outstanding (or a load pending in its delay slot) and the
# next block reads the loaded register at once, one instruction later or
# never; two loads in flight; a load whose register the delay slot
# overwrites; loops whose back edge carries loads in flight; a jump; a
# scratchpad load, a product read and a cache line evicted on every pass
# inside such a block; and a block entered settled but for slot 0. The
# cycle count and registers are what the comparison with the interpreter
# looks at; the words from 0x80100000 are sums. The done word 0x80100FFC is
# 0x600DC0DE.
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
        li      $9, 0x3579
        sw      $9, 0($20)

        # 1: a load just before the branch; the taken block reads it at
        # once, the fall-through block one instruction later
        move    $3, $0
        li      $10, 16
1:      andi    $12, $10, 1
        andi    $13, $10, 7
        sll     $13, $13, 2
        addu    $11, $8, $13
        lw      $2, 0($11)
        beq     $12, $0, 2f
        addiu   $10, $10, -1
        addiu   $3, $3, 3               # fall-through: reads it one later
        addu    $3, $3, $2
        xori    $3, $3, 0x5A
        bne     $10, $0, 1b
        nop
        b       3f
        nop
2:      addu    $3, $3, $2              # taken: reads it at once
        sll     $4, $3, 1
        bne     $10, $0, 1b
        xor     $3, $3, $4
3:      sw      $3, 0($23)

        # 2: a load the next block never reads, a loop whose back edge
        # carries two loads in flight, read in the other order
        move    $3, $0
        li      $10, 12
        move    $11, $8
4:      addiu   $3, $3, 1               # never reads $2 or $4
        sll     $5, $3, 2
        addu    $3, $3, $5
        srl     $5, $3, 1
        xor     $3, $3, $5
        addiu   $10, $10, -1
        andi    $13, $10, 7
        sll     $13, $13, 2
        addu    $11, $8, $13
        lw      $2, 0($11)
        lw      $4, 4($11)
        bne     $10, $0, 5f
        nop
        b       6f
        nop
5:      addu    $3, $3, $4              # the second load first
        addu    $3, $3, $2
        lw      $2, 8($11)
        lw      $4, 12($11)
        bne     $10, $0, 4b             # back edge with both in flight
        nop
6:      addu    $3, $3, $2
        addu    $3, $3, $4
        sw      $3, 4($23)

        # 3: a load whose register the delay slot overwrites, and a load in
        # a delay slot, read at the target at once and one later
        move    $3, $0
        li      $10, 10
7:      andi    $13, $10, 7
        sll     $13, $13, 2
        addu    $11, $8, $13
        lw      $2, 0($11)
        bne     $10, $0, 8f
        addu    $2, $2, $10             # overwrites the loaded register
8:      addu    $3, $3, $2
        addiu   $10, $10, -1
        bne     $10, $0, 9f
        lbu     $4, 1($11)              # load in the delay slot
9:      addu    $3, $3, $4
        addiu   $3, $3, 1
        andi    $12, $10, 1
        bne     $12, $0, 10f
        lhu     $4, 2($11)
        addiu   $3, $3, 7               # one later
        addu    $3, $3, $4
10:     bne     $10, $0, 7b
        nop
        sw      $3, 8($23)

        # 4: a jump into a block with a load in flight, whose first load
        # is off the inline road (the scratchpad) and which reads a product
        # that is not ready yet
        move    $3, $0
        li      $10, 8
11:     mult    $10, $3
        andi    $13, $10, 7
        sll     $13, $13, 2
        addu    $11, $8, $13
        lw      $2, 0($11)
        j       12f
        addiu   $10, $10, -1
        nop
12:     lw      $5, 0($20)              # scratchpad: no latency
        addu    $3, $3, $2
        mflo    $6
        addu    $3, $3, $6
        addu    $3, $3, $5
        lw      $2, 4($11)
        bne     $10, $0, 13f
        nop
        b       14f
        nop
13:     mflo    $6
        addu    $3, $3, $6
        bne     $10, $0, 11b
        addu    $3, $3, $2
14:     sw      $3, 12($23)

        # 5: a block entered with a load in flight runs into a line that a
        # routine 4 KiB away evicts on every pass: once with the branch's
        # delay slot first in that line, once with work before the branch
        move    $3, $0
        li      $10, 12
15:     jal     far5
        nop
        lw      $2, 0($8)
        addiu   $10, $10, -1
        bne     $10, $0, line5a
        lw      $4, 4($8)               # in flight at the target
        b       16f
        nop
        .balign 16
line5a: addu    $3, $3, $4
        addu    $3, $3, $2
        lw      $2, 8($8)
        bne     $10, $0, 15b
line5b: addu    $3, $3, $10             # delay slot: first word of a line
16:     move    $3, $3
        li      $10, 10
17:     jal     far6
        nop
        lw      $2, 12($8)
        addiu   $10, $10, -1
        bne     $10, $0, line6a
        lw      $4, 16($8)
        b       18f
        nop
        .balign 16
line6a: addu    $3, $3, $4
        addu    $3, $3, $2
        lw      $2, 20($8)
        sll     $5, $3, 3
line6b: xor     $3, $3, $5              # first word of a line
        addu    $3, $3, $2
        bne     $10, $0, 17b
        srl     $5, $3, 2
18:     addu    $3, $3, $5
        sw      $3, 16($23)

        # 6: a block settled but for slot 0: a load into r0 leaves its
        # latency there while a coprocessor move takes the count elsewhere;
        # the blocks after it load
        move    $3, $0
        li      $10, 6
19:     lw      $0, 0($8)
        nop
        mfc0    $5, $12
        addiu   $10, $10, -1
        bne     $10, $0, 20f
        nop
20:     addiu   $3, $3, 1
        bne     $10, $0, 21f
        nop
21:     lw      $2, 0($8)
        addu    $3, $3, $2
        addu    $3, $3, $10
        bne     $10, $0, 19b
        nop
        sw      $3, 20($23)

        li      $2, 0x600DC0DE
        sw      $2, 0xFFC($23)
        jr      $30
        nop
        # Sized, so that the forward jump above stays inside it.
        .size   _start, . - _start

        # The routines, each 4 KiB past the line it evicts.
        .org    line5b - _start + 0x1000
far5:   jr      $31
        addiu   $3, $3, 1

        .org    line6b - _start + 0x1000
far6:   jr      $31
        addiu   $3, $3, 2

        .data
        .balign 4
table:
        .word   0x00000011, 0x00000122, 0x00001233, 0x00012344
        .word   0x80008055, 0x00123466, 0x01234577, 0x12345688
        .word   0x00000009, 0x00000010, 0x00000011, 0x00000012
