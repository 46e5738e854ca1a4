/* The reset path: memory and devices to a known state, the kernel copied
 * to low RAM with its vectors and tables, the intro shell, then the boot
 * executable from the disc. */
#include "rom.h"

extern u8 __kernel_lma[], __kernel_start[], __kernel_end[];
extern u8 __shell_lma[], __shell_start[], __shell_end[];
extern u8 __kbss_start[], __kbss_end[];

static void rom_copy(u8 *dst, const u8 *src, u32 n)
{
    for (u32 i = 0; i < n; i += 4)
        *(volatile u32 *)(dst + i) = *(const volatile u32 *)(src + i);
}

static void rom_zero(u8 *dst, u32 n)
{
    for (u32 i = 0; i < n; i += 4)
        *(volatile u32 *)(dst + i) = 0;
}

/* One of the four-word call stubs: lui t0, hi / addiu t0, t0, lo / jr t0 /
 * nop (the exception vector uses k0 in place of t0). */
static void rom_write_stub(u32 at, u32 target, u32 reg)
{
    u32 hi = (target + 0x8000u) >> 16, lo = target & 0xFFFFu;
    volatile u32 *w = (volatile u32 *)at;
    w[0] = 0x3C000000u | (reg << 16) | hi;
    w[1] = 0x24000000u | (reg << 21) | (reg << 16) | lo;
    w[2] = 0x00000008u | (reg << 21);
    w[3] = 0;
}

static void rom_set_sr(u32 v)
{
    __asm__ volatile("mtc0 %0, $12" : : "r"(v));
}

/* File and device control blocks: no call of this kernel uses them, but
 * the table of tables names them where programs expect them. */
static u32 rom_fcb[FCB_COUNT * FCB_SIZE / 4], rom_dcb[DCB_COUNT * DCB_SIZE / 4];

static void rom_table_entry(u32 at, const u32 *base, u32 size)
{
    *(volatile u32 *)(0x80000000u + at) = (u32)base;
    *(volatile u32 *)(0x80000004u + at) = size;
}

static void rom_install_kernel(void)
{
    rom_zero(__kbss_start, (u32)(__kbss_end - __kbss_start));
    rom_zero((u8 *)0x80000000u, 0x500);
    rom_copy(__kernel_start, __kernel_lma, (u32)(__kernel_end - __kernel_start));
    *(volatile u32 *)K_RAM_SIZE_WORD = 2;
    rom_write_stub(K_VECTOR_EXC, (u32)k_exception, 26);
    rom_write_stub(K_VECTOR_A, (u32)k_call_a, 8);
    rom_write_stub(K_VECTOR_B, (u32)k_call_b, 8);
    rom_write_stub(K_VECTOR_C, (u32)k_call_c, 8);
    rom_install_call_tables();
    k_set_conf(16, 4, 0x801FFF00u);
    rom_table_entry(TT_FCB, rom_fcb, sizeof rom_fcb);
    rom_table_entry(TT_DCB, rom_dcb, sizeof rom_dcb);
}

static void rom_init_devices(void)
{
    I_MASK = 0;
    I_STAT = 0;
    DMA_DPCR = 0x07654321u | (1u << (4 * DMA_GPU + 3)) | (1u << (4 * DMA_CDROM + 3)) |
               (1u << (4 * DMA_OTC + 3));
    DMA_DICR = 0;
    SPU_MAIN_VOL_L = 0;
    SPU_MAIN_VOL_R = 0;
    SPU_CNT = 0;
    for (u32 t = 0; t < 3; t++) {
        TIMER_MODE(t) = 0;
        TIMER_COUNT(t) = 0;
    }
    gpu_init_display();
}

void rom_main(void)
{
    MEMCTL_RAM_SIZE = 0x00000B88u;
    BOOT_STAGE = 0;
    BOOT_ERROR = ERR_NONE;
    rom_install_kernel();
    rom_init_devices();
    /* The vectors are in RAM now: leave the boot-time exception entry. */
    rom_set_sr(0);
    I_MASK = (1u << IRQ_VBLANK) | (1u << IRQ_CDROM) | (1u << IRQ_DMA);
    BOOT_STAGE = STAGE_KERNEL;

    rom_copy(__shell_start, __shell_lma, (u32)(__shell_end - __shell_start));
    shell_main();
    BOOT_STAGE = STAGE_SHELL_DONE;

    rom_boot_from_cd();
}
