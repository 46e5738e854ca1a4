/* The kernel's remaining library and set-up calls: strcpy, the program
 * heap (InitHeap, malloc, free), the GPU helpers, the interrupt entry
 * hook, and the device and handler set-up calls whose work the stand-in
 * does once at boot. */
#include "bios.h"

/* --- strings ----------------------------------------------------------- */

char *k_strcpy(char *dst, const char *src)
{
    char *d = dst;
    if (!dst || !src)
        return 0;
    while ((*d++ = *src++) != 0) {
    }
    return dst;
}

/* --- program heap -------------------------------------------------------- */

/* Blocks of {payload size, free flag} followed by the payload, laid end to
 * end from the heap's start; sizes are multiples of 8. */
typedef struct {
    u32 size;
    u32 free;
} HeapBlock;

static u32 k_heap_base, k_heap_limit;

void k_init_heap(u32 addr, u32 size)
{
    u32 start = (addr + 7u) & ~7u;
    k_heap_base = k_heap_limit = 0;
    if (!addr || size < start - addr + sizeof(HeapBlock) + 8u)
        return;
    size -= start - addr;
    HeapBlock *b = (HeapBlock *)start;
    b->size = (size - sizeof(HeapBlock)) & ~7u;
    b->free = 1;
    k_heap_base = start;
    k_heap_limit = start + sizeof(HeapBlock) + b->size;
}

static HeapBlock *heap_next(HeapBlock *b)
{
    u32 n = (u32)b + sizeof(HeapBlock) + b->size;
    return n < k_heap_limit ? (HeapBlock *)n : 0;
}

void *k_malloc(u32 n)
{
    if (!k_heap_base || n == 0 || n > k_heap_limit - k_heap_base)
        return 0;
    n = (n + 7u) & ~7u;
    for (HeapBlock *b = (HeapBlock *)k_heap_base; b; b = heap_next(b)) {
        if (!b->free)
            continue;
        /* Free neighbours that follow are joined on the way. */
        for (HeapBlock *c = heap_next(b); c && c->free; c = heap_next(b))
            b->size += sizeof(HeapBlock) + c->size;
        if (b->size < n)
            continue;
        if (b->size >= n + sizeof(HeapBlock) + 8u) {
            HeapBlock *rest = (HeapBlock *)((u32)b + sizeof(HeapBlock) + n);
            rest->size = b->size - n - sizeof(HeapBlock);
            rest->free = 1;
            b->size = n;
        }
        b->free = 0;
        return b + 1;
    }
    return 0;
}

/* Pointers that malloc did not hand out (or null) are ignored. */
void k_free(void *p)
{
    for (HeapBlock *b = k_heap_base ? (HeapBlock *)k_heap_base : 0; b; b = heap_next(b)) {
        if ((void *)(b + 1) == p) {
            b->free = 1;
            return;
        }
    }
}

/* --- GPU helpers --------------------------------------------------------- */

static void gpu_wait_ready(void)
{
    for (u32 polls = 0; !(GPU_STAT & GPUSTAT_READY_CMD) && polls < 100000; polls++) {
    }
}

/* GPU_cw (A 49h): one GP0 word. */
int k_gpu_cw(u32 word)
{
    gpu_wait_ready();
    GPU_GP0 = word;
    return 0;
}

/* GPU_cwp (A 4Ah): count GP0 words from src. */
int k_gpu_cwp(const u32 *src, int count)
{
    if (!src)
        return -1;
    gpu_wait_ready();
    for (int i = 0; i < count; i++)
        GPU_GP0 = src[i];
    return 0;
}

/* gpu_send_dma (A 47h): a w x h picture of 16-bit pixels from src to VRAM
 * at (x, y), as one copy command and its data words. */
int k_gpu_send_dma(u32 x, u32 y, u32 w, u32 h, const u32 *src)
{
    if (!src || w == 0 || h == 0 || w > 1024 || h > 512)
        return -1;
    gpu_wait_ready();
    GPU_GP0 = 0xA0000000u;
    GPU_GP0 = (y & 0x1FFu) << 16 | (x & 0x3FFu);
    GPU_GP0 = h << 16 | w;
    for (u32 i = 0, n = (w * h + 1) / 2; i < n; i++)
        GPU_GP0 = src[i];
    return 0;
}

/* --- interrupt entry hook ---------------------------------------------- */

/* A setjmp buffer (HookEntryInt) the exception handler jumps to, with 1,
 * on every interrupt instead of serving it itself; the program's code
 * then ends with ReturnFromException. ResetEntryInt removes it. */
u32 *k_entry_int_hook;

int k_hook_entry_int(u32 *buf)
{
    k_entry_int_hook = buf;
    return 0;
}

int k_reset_entry_int(void)
{
    k_entry_int_hook = 0;
    return 0;
}

/* --- set-up calls done at boot ------------------------------------------- */

/* AddCDROMDevice, AddMemCardDevice, add_nullcon_driver, InstallDevices,
 * InstallExceptionHandlers, EnqueueTimerAndVblankIrqs,
 * EnqueueSyscallHandler, AdjustA0Table: the stand-in's devices, handlers
 * and tables are in place from boot on, so these only answer success. */
int k_setup_done(void)
{
    return 1;
}

/* SysInitMemory (C 08h): the kernel memory that alloc_kernel_memory hands
 * out from now on (within kernel memory 0xE000-0xFFFF). */
int k_sys_init_memory(u32 addr, u32 size)
{
    return k_set_kernel_memory(addr, size);
}
