# The demo's own screen-edge test for its wide marker row, at a fixed
# address (the first words of the executable) so that game.toml can name
# its compare sites: on_screen_x(sx) is 1 when a 10-pixel marker centred at
# screen x sx touches the 320-pixel picture, -5 <= sx < 325, written as one
# unsigned range compare of the biased x.
        .set    noreorder
        .section .text.wscull, "ax", @progbits
        .globl  on_screen_x
        .type   on_screen_x, @function
on_screen_x:
        addiu   $2, $4, 5           # 0x80010000: bias by the half width
        sltiu   $2, $2, 330         # 0x80010004: below width + 2 half widths
        jr      $31
        nop
        .size   on_screen_x, . - on_screen_x
