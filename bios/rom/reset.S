# Reset entry at 0xBFC00000 and the boot-time exception entry at
# 0xBFC00180 (used while SR.BEV is set).

        .set    noreorder
        .set    noat

        .section .text.reset, "ax", @progbits
        .globl  rom_reset
        .type   rom_reset, @function
        .ent    rom_reset
rom_reset:
        lui     $8, 0x0040              # BEV set, interrupts off
        mtc0    $8, $12
        mtc0    $0, $13
        lui     $29, 0x801F
        ori     $29, $29, 0xFF00
        move    $30, $29
        move    $31, $0                 # returning from the boot ends the run
        j       rom_main
        nop
        .end    rom_reset
        .size   rom_reset, . - rom_reset

        .section .text.bev, "ax", @progbits
        .globl  rom_bev_exception
        .type   rom_bev_exception, @function
        .ent    rom_bev_exception
rom_bev_exception:
        lui     $26, %hi(k_exception)
        addiu   $26, $26, %lo(k_exception)
        jr      $26
        nop
        .end    rom_bev_exception
        .size   rom_bev_exception, . - rom_bev_exception
