/* A code overlay of the demo: loaded from the disc at run time to
 * DEMO_OVERLAY_ADDR (demo/demo.h), its draw function first. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(overlay_draw)

SECTIONS
{
    .text 0x801E0000 :
    {
        KEEP(*(.text.overlay_draw))
        *(.text .text.*)
        *(.rodata .rodata.*)
    }
    ASSERT(overlay_draw == 0x801E0000, "the demo calls the overlay at 0x801E0000")
    ASSERT(. <= 0x801E0800, "an overlay fits one disc sector")
    /DISCARD/ : { *(.data*) *(.bss*) *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) *(.eh_frame) }
}
