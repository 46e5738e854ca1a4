/* The demo's opening movie: a short generated clip (tools/mdec_encode.py)
 * decoded by the motion decoder before the scene starts. Each picture goes
 * in through DMA channel 0, comes out as 15-bit pixels one 16-pixel column
 * at a time through DMA channel 1, and is copied to VRAM with a GPU DMA
 * block transfer. A machine without the decoder skips the movie. */
#include "demo.h"

#define MDEC_DATA REG32(0x1F801820)
#define MDEC_CTRL REG32(0x1F801824)
#define DMA_MDEC_IN 0
#define DMA_MDEC_OUT 1
#define DMA_BUSY 0x01000000u

#define MOVIE_MAGIC 0x3156444Du /* "MDV1" */
#define MOVIE_HEADER_WORDS 67
#define MOVIE_MAX_HEIGHT 240
#define VBLANKS_PER_PICTURE 2

extern const u32 movie_data[];

static u32 column[16 * MOVIE_MAX_HEIGHT / 2];
static const u32 *next_picture;
static u32 pictures_left, width, height, origin_x, origin_y, tick;

static void dma_wait(u32 ch)
{
    while (DMA_CHCR(ch) & DMA_BUSY) {
    }
}

static u32 xy(u32 x, u32 y)
{
    return (y << 16) | x;
}

int movie_init(void)
{
    const u32 *m = movie_data;
    u32 status, i;

    MDEC_CTRL = 0x80000000u; /* reset */
    status = MDEC_CTRL;
    /* After a reset the decoder is idle at block 4 with nothing to read. */
    if (m[0] != MOVIE_MAGIC || !(status & 0x80000000u) || ((status >> 16) & 7) != 4)
        return 0;
    pictures_left = m[1];
    width = m[2] & 0xFFFF;
    height = m[2] >> 16;
    if (height > MOVIE_MAX_HEIGHT || width > 320)
        return 0;
    origin_x = (320 - width) / 2;
    origin_y = (240 - height) / 2;

    MDEC_CTRL = 0x60000000u; /* DMA in and out requests */
    MDEC_DATA = 0x40000001u; /* luma and chroma quantisation tables */
    for (i = 0; i < 32; i++)
        MDEC_DATA = m[3 + i];
    MDEC_DATA = 0x60000000u; /* IDCT scale table */
    for (i = 0; i < 32; i++)
        MDEC_DATA = m[35 + i];
    next_picture = m + MOVIE_HEADER_WORDS;
    DMA_DPCR |= (8u << (4 * DMA_MDEC_IN)) | (8u << (4 * DMA_MDEC_OUT));

    gp0(0x02000000u); /* black around the picture */
    gp0(xy(0, 0));
    gp0(xy(320, 240));
    tick = 0;
    return 1;
}

static void show_picture(void)
{
    u32 n = *next_picture++;
    u32 out_words = 16 * height / 2, x;

    MDEC_DATA = 0x38000000u | n; /* decode to 15-bit pixels */
    DMA_MADR(DMA_MDEC_IN) = (u32)next_picture & 0x00FFFFFFu;
    DMA_BCR(DMA_MDEC_IN) = n;
    DMA_CHCR(DMA_MDEC_IN) = DMA_BUSY | 1u; /* from RAM */
    next_picture += n;

    for (x = 0; x < width; x += 16) {
        DMA_MADR(DMA_MDEC_OUT) = (u32)column & 0x00FFFFFFu;
        DMA_BCR(DMA_MDEC_OUT) = out_words;
        DMA_CHCR(DMA_MDEC_OUT) = DMA_BUSY; /* to RAM */
        dma_wait(DMA_MDEC_OUT);

        GPU_GP1 = 0x04000002u; /* DMA direction: CPU to GP0 */
        gp0(0xA0000000u);
        gp0(xy(origin_x + x, origin_y));
        gp0(xy(16, height));
        DMA_MADR(DMA_GPU) = (u32)column & 0x00FFFFFFu;
        DMA_BCR(DMA_GPU) = ((out_words / 16) << 16) | 16;
        DMA_CHCR(DMA_GPU) = DMA_BUSY | 0x200u | 1u; /* blocks, from RAM */
        dma_wait(DMA_GPU);
    }
    dma_wait(DMA_MDEC_IN);
}

int movie_frame(void)
{
    if (tick++ % VBLANKS_PER_PICTURE == 0) {
        if (!pictures_left)
            return 0;
        show_picture();
        pictures_left--;
    }
    return 1;
}
