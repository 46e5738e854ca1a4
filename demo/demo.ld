/* The demo executable: loaded at 0x80010000, entry _start first. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

SECTIONS
{
    .text 0x80010000 :
    {
        KEEP(*(.text.wscull))
        KEEP(*(.text.start))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.* .sdata .sdata.*) }
    .bss : { *(.bss .bss.* .sbss .sbss.* COMMON) }
    _end = .;
    ASSERT(on_screen_x == 0x80010000, "game.toml names the edge test's sites at 0x80010000")
    ASSERT(_end <= 0x801F0000, "demo overlaps its fixed variables")
    /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) *(.eh_frame) }
}
