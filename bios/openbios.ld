/* Layout of the 512 KiB BIOS image.
 *   0xBFC00000  reset code, then ROM-resident code and constants
 *   0xBFC00180  boot-time exception entry (SR.BEV set)
 *   0xBFC0A500  intro shell, copied to and run at 0x80030000 (max 0x13D44)
 *   0xBFC1E4D4  kernel, copied to and run at 0x80000500 (max 0x46A0)
 * Kernel and ROM variables (no initialised data allowed) live at
 * 0x80006000-0x8000DF00, zeroed at boot, outside the copied kernel bytes. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(rom_reset)

SECTIONS
{
    .rom 0xBFC00000 : AT(0xBFC00000)
    {
        KEEP(*(.text.reset))
        . = 0x180;
        KEEP(*(.text.bev))
        *part_rom.o(.text .text.*)
        *part_rom.o(.rodata .rodata.*)
        . = ALIGN(4);
    }
    ASSERT(. <= 0xBFC0A500, "ROM code overlaps the shell image")

    .shell 0x80030000 : AT(0xBFC0A500)
    {
        __shell_start = .;
        KEEP(*part_shell.o(.text.shell_entry))
        *part_shell.o(.text .text.*)
        *part_shell.o(.rodata .rodata.*)
        . = ALIGN(4);
        __shell_end = .;
    }
    __shell_lma = LOADADDR(.shell);
    ASSERT(__shell_end <= 0x80043D44, "shell larger than its RAM window")

    .kernel 0x80000500 : AT(0xBFC1E4D4)
    {
        __kernel_start = .;
        *part_kernel.o(.text .text.*)
        *part_kernel.o(.rodata .rodata.*)
        . = ALIGN(4);
        __kernel_end = .;
    }
    __kernel_lma = LOADADDR(.kernel);
    ASSERT(__kernel_end <= 0x80004BA0, "kernel larger than its RAM window")

    .data 0x80006000 (NOLOAD) :
    {
        *(.data .data.* .sdata .sdata.*)
    }
    ASSERT(SIZEOF(.data) == 0, "initialised variables are not supported in the BIOS")

    .kbss 0x80006000 (NOLOAD) :
    {
        __kbss_start = .;
        *(.bss .bss.* .sbss .sbss.* COMMON)
        . = ALIGN(4);
        __kbss_end = .;
    }
    ASSERT(__kbss_end <= 0x8000DF00, "BIOS variables overflow their area")

    /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) *(.eh_frame) }
}
