/* The demo's code overlays, as games load theirs: OVL1.BIN is read from the
 * disc straight to the overlay address and called every frame to add its
 * square to the scene; OVL2.BIN, read into a staging buffer, replaces it at
 * the same address at main-loop frame DEMO_OVERLAY_SWAP_FRAME. */
#include "demo.h"

typedef u32 *(*OverlayDraw)(u32 *at, u32 **last, u32 frame);

int CdGetLbn(const char *name);
int CdReadSector(int count, int lba, void *buffer);
void FlushCache(void);

static u32 staging[512]; /* one sector */
static int overlay_loaded, replacement_loaded;

void overlay_init(void)
{
    int lba = CdGetLbn("\\OVL1.BIN;1");
    if (lba < 0 || CdReadSector(1, lba, (void *)DEMO_OVERLAY_ADDR) != 1)
        return;
    FlushCache();
    overlay_loaded = 1;
    lba = CdGetLbn("\\OVL2.BIN;1");
    replacement_loaded = lba >= 0 && CdReadSector(1, lba, staging) == 1;
}

u32 *overlay_frame(u32 *at, u32 **last, u32 frame)
{
    if (!overlay_loaded)
        return at;
    if (frame == DEMO_OVERLAY_SWAP_FRAME && replacement_loaded) {
        volatile u32 *code = (volatile u32 *)DEMO_OVERLAY_ADDR;
        for (u32 i = 0; i < 512; i++)
            code[i] = staging[i];
        FlushCache();
    }
    return ((OverlayDraw)DEMO_OVERLAY_ADDR)(at, last, frame);
}
