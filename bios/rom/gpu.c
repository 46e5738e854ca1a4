/* Display set-up at boot: 320x240, 15-bit, NTSC, the whole frame buffer
 * area cleared and drawing limited to the visible screen. */
#include "rom.h"

static void gp0(u32 w)
{
    while (!(GPU_STAT & GPUSTAT_READY_CMD)) {
    }
    GPU_GP0 = w;
}

void gpu_init_display(void)
{
    GPU_GP1 = 0x00000000u;               /* reset */
    GPU_GP1 = 0x08000001u;               /* 320 wide, 240 lines, NTSC, 15-bit */
    GPU_GP1 = 0x06C60260u;               /* horizontal range */
    GPU_GP1 = 0x07040010u;               /* vertical range: 240 lines */
    GPU_GP1 = 0x05000000u;               /* display from VRAM (0, 0) */
    gp0(0xE1000400u);                    /* draw mode: dither off, drawing to display */
    gp0(0xE3000000u);                    /* drawing area top-left (0, 0) */
    gp0(0xE4000000u | (511u << 10) | 1023u);
    gp0(0xE5000000u);                    /* drawing offset (0, 0) */
    gp0(0x02000000u);                    /* fill (0, 0) 1008 x 511 with black */
    gp0(0x00000000u);
    gp0((511u << 16) | 1008u);
    gp0(0xE4000000u | (239u << 10) | 319u);
    GPU_GP1 = 0x03000000u;               /* display on */
}
