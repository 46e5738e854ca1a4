/* The intro shell: copied to 0x30000 and entered once by the boot path,
 * which is the call that boot skip passes over. It shows a short title
 * card (a shaded backdrop and a bar that fills up) while counting vertical
 * blanks, then returns 0. Interrupts are still off here, so it watches the
 * vertical-blank line itself. */
#include "bios.h"

#define INTRO_FRAMES 12

static void shell_gp0(u32 w)
{
    while (!(GPU_STAT & GPUSTAT_READY_CMD)) {
    }
    GPU_GP0 = w;
}

static void shell_wait_vblank(void)
{
    while (!(I_STAT & (1u << IRQ_VBLANK))) {
    }
    I_STAT = ~(1u << IRQ_VBLANK);
}

static void shell_draw(u32 frame)
{
    /* Backdrop: a shaded quad from dark blue (top) to purple (bottom). */
    shell_gp0(0x38400000u);
    shell_gp0(0x00000000u);
    shell_gp0(0x00400000u);
    shell_gp0(0x0000013Fu);
    shell_gp0(0x00600020u);
    shell_gp0((239u << 16) | 0u);
    shell_gp0(0x00600020u);
    shell_gp0((239u << 16) | 319u);
    /* Progress bar: grows with the frame count. */
    u32 w = 8u + frame * (240u / INTRO_FRAMES);
    shell_gp0(0x02C0C0C0u);
    shell_gp0((116u << 16) | 40u);
    shell_gp0((8u << 16) | w);
}

__attribute__((section(".text.shell_entry"))) int shell_main(void)
{
    I_STAT = ~(1u << IRQ_VBLANK);
    for (u32 frame = 0; frame < INTRO_FRAMES; frame++) {
        shell_draw(frame);
        shell_wait_vblank();
    }
    return 0;
}
