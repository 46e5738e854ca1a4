/* Console hardware registers and small helpers shared by the guest programs
 * (stand-in BIOS, demo, test programs). Guest-side C only. */
#ifndef PSXHW_H
#define PSXHW_H

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef short s16;
typedef unsigned char u8;

#define REG32(a) (*(volatile u32 *)(a))
#define REG16(a) (*(volatile u16 *)(a))
#define REG8(a) (*(volatile u8 *)(a))

/* Interrupt controller; bits: 0 vblank, 1 GPU, 2 CD-ROM, 3 DMA, 4-6 root
 * counters 0-2, 7 pads/cards, 8 SIO, 9 SPU, 10 PIO. */
#define I_STAT REG32(0x1F801070)
#define I_MASK REG32(0x1F801074)
#define IRQ_VBLANK 0
#define IRQ_GPU 1
#define IRQ_CDROM 2
#define IRQ_DMA 3
#define IRQ_TIMER0 4
#define IRQ_SIO 7
#define IRQ_SPU 9

/* DMA controller: channel n at 0x1F801080 + 16 n. */
#define DMA_MADR(n) REG32(0x1F801080 + 16 * (n))
#define DMA_BCR(n) REG32(0x1F801084 + 16 * (n))
#define DMA_CHCR(n) REG32(0x1F801088 + 16 * (n))
#define DMA_DPCR REG32(0x1F8010F0)
#define DMA_DICR REG32(0x1F8010F4)
#define DMA_GPU 2
#define DMA_CDROM 3
#define DMA_OTC 6

/* Root counters. */
#define TIMER_COUNT(n) REG32(0x1F801100 + 16 * (n))
#define TIMER_MODE(n) REG32(0x1F801104 + 16 * (n))
#define TIMER_TARGET(n) REG32(0x1F801108 + 16 * (n))

/* GPU ports. */
#define GPU_GP0 REG32(0x1F801810)
#define GPU_GP1 REG32(0x1F801814)
#define GPU_STAT REG32(0x1F801814)
#define GPUSTAT_READY_CMD (1u << 26)
#define GPUSTAT_READY_DMA (1u << 28)

/* CD-ROM controller (byte registers with index banks). */
#define CD_INDEX REG8(0x1F801800)
#define CD_REG1 REG8(0x1F801801)
#define CD_REG2 REG8(0x1F801802)
#define CD_REG3 REG8(0x1F801803)

/* Memory control. */
#define MEMCTL_RAM_SIZE REG32(0x1F801060)

/* SPU main volume and control (kept silent by the BIOS). */
#define SPU_MAIN_VOL_L REG16(0x1F801D80)
#define SPU_MAIN_VOL_R REG16(0x1F801D82)
#define SPU_CNT REG16(0x1F801DAA)

#endif
