/* A miniature BIOS layout for the generator tests: ROM code at 0xBFC00000,
 * kernel code that runs at RAM 0x80000500 from its ROM copy at 0xBFC1E4D4,
 * shell code that runs at RAM 0x80030000 from 0xBFC0A500. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(reset)
SECTIONS
{
    .rom 0xBFC00000 : AT(0xBFC00000) { *(.text.rom) }
    .shell 0x80030000 : AT(0xBFC0A500) { *(.text.shell) }
    .kernel 0x80000500 : AT(0xBFC1E4D4) { *(.text.kernel) }
    /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.gnu.attributes) }
}
