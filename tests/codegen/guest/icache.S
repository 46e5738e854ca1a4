# Instruction-cache misses that come back on every pass: each loop calls a
# routine placed 4 KiB past its own code, so the two share cache lines and
# evict each other. Misses fall at a loop head (a block start), inside a
# straight stretch (first word of a line, right after a load whose value is
# used there), and at lines entered past their first word (a routine
# starting at word 2, a return into the middle of a line, a line entered
# at its third word and then at its second), where the fill is cheaper and
# leaves the words before it to be fetched. The cycle count and
# registers are what the comparison with the interpreter looks at; the
# words from 0x80100000 are sums. The done word 0x80100FFC is 0x600DC0DE.
        .set noreorder
        .set noat
        .text
        .globl _start
        .type _start, @function
_start:
        move    $30, $31
        lui     $23, 0x8010
        la      $8, table

        # 1: the loop head and the next line are evicted by far1 on every
        # pass; the second line is met inside the stretch, just after a
        # load whose value it uses
        move    $3, $0
        li      $10, 24
        move    $11, $8
        .balign 16
head1:  addiu   $10, $10, -1
        addu    $3, $3, $10
        sll     $4, $3, 1
        lw      $2, 0($11)
line1b: addu    $3, $3, $2              # first word of an evicted line
        xor     $3, $3, $4
        srl     $4, $3, 3
        addu    $3, $3, $4
        jal     far1
        andi    $11, $10, 7             # delay slot
        sll     $11, $11, 2
        bne     $10, $0, head1
        addu    $11, $11, $8
        sw      $3, 0($23)

        # 2: a routine entered at word 2 of a line the loop runs whole:
        # each fill of the routine's line marks the loop's first two words
        # unfetched, so the loop misses there again
        move    $3, $0
        li      $10, 20
        .balign 16
head2:  addiu   $10, $10, -1
        addu    $3, $3, $10
        nop
        jal     far2
        sll     $4, $3, 2               # delay slot: first word of a line
        addu    $3, $3, $4              # the return: word 1 of that line
        bne     $10, $0, head2
        addu    $3, $3, $2
        sw      $3, 4($23)

        # 3: a stretch of register work across three lines, the middle one
        # evicted on every pass, with the 64-cycle batch filled by a divide
        move    $3, $0
        li      $10, 16
        li      $12, 7
        .balign 16
head3:  addiu   $10, $10, -1
        divu    $0, $3, $12
        addu    $3, $3, $10
        sll     $4, $3, 1
line3b: xor     $3, $3, $4
        addiu   $3, $3, 5
        srl     $4, $3, 2
        addu    $3, $3, $4
        or      $5, $3, $10
        mflo    $6
        addu    $3, $3, $6
        subu    $3, $3, $5
        jal     far3
        nop
        bne     $10, $0, head3
        nop
        sw      $3, 8($23)

        # 4: a line entered at its third word, then at its second: the
        # first fill leaves the words before the third to be fetched
        move    $3, $0
        li      $10, 12
loop4:  jal     far4                    # evicts line4's line
        li      $13, 0
        b       line4 + 8
        addiu   $10, $10, -1
        .balign 16
line4:  nop
        addiu   $3, $3, 5               # word 1: met second
        addu    $3, $3, $10             # word 2: met first
        bne     $13, $0, out4
        li      $13, 1
        b       line4 + 4
        nop
out4:   bne     $10, $0, loop4
        nop
        sw      $3, 12($23)

        li      $2, 0x600DC0DE
        sw      $2, 0xFFC($23)
        jr      $30
        nop

        # The routines, each 4 KiB past the lines it evicts.
        .org    head1 - _start + 0x1000
far1:   addu    $5, $3, $10             # evicts head1's line
        addiu   $5, $5, 3
        xor     $3, $3, $5
        nop
        lw      $2, 4($8)               # evicts line1b's line
        jr      $31
        addu    $3, $3, $2

        .org    head2 - _start + 0x1008
far2:   addu    $2, $3, $10             # word 2 of head2's line
        xori    $2, $2, 0x55
        jr      $31                     # evicts the line the call returns
        addiu   $2, $2, 1               # into

        .org    line3b - _start + 0x1000
far3:   addiu   $3, $3, 1               # evicts line3b's line
        jr      $31
        nop

        .org    line4 - _start + 0x1000
far4:   jr      $31                     # evicts line4's line
        nop

        .data
        .balign 4
table:
        .word   0x00000011, 0x00000122, 0x00001233, 0x00012344
        .word   0x80008055, 0x00123466, 0x01234577, 0x12345688
