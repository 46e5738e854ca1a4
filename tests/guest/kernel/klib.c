/* The kernel's library and set-up calls: setjmp / longjmp, strcpy, the
 * heap, LoadTest and CdGetLbn on this program's own disc, the GPU helpers
 * (read back from VRAM), the interrupt entry hook and the set-up calls. */
#include "kcall.h"

/* Twelve words in the layout of the kernel's setjmp: ra, sp, fp, s0 to s7, gp. hook_buf uses the
   same layout. */
static u32 jump_buf[12];
/* Kept in memory because longjmp restores the saved registers, so a count held in one of them
   could be lost. */
static volatile u32 jump_steps;

static u8 heap[4096];

static u32 hook_buf[12];
static u32 hook_stack[256];
static volatile u32 hook_calls;

/* Entered through the hook with a stack of its own, at every interrupt. */
static void hook_entry(void)
{
    hook_calls++;
    /* Writing 0 to a bit acknowledges that interrupt and writing 1 leaves it alone. With only bit
       0 pending the write has bit 0 clear and the rest set, so an interrupt that arrives between
       the read and the write stays pending. */
    I_STAT = ~I_STAT;
    b_return_from_exception();
}

/* VRAM words back through the GPU's copy-to-CPU command. */
static u32 vram_word(u32 x, u32 y)
{
    a_gpu_cw(0x01000000u); /* clear the FIFO */
    a_gpu_cw(0xC0000000u);
    a_gpu_cw(y << 16 | x);
    /* One row of two 16-bit pixels is exactly one word, so the single read below drains the
       transfer. The left pixel is the low half. */
    a_gpu_cw(1u << 16 | 2u);
    /* Bit 27 says the GPU has data to hand over. The poll limit turns a GPU that never gets there
       into a failed check instead of a hang. */
    for (u32 polls = 0; !(GPU_STAT & (1u << 27)) && polls < 100000; polls++) {
    }
    return GPU_GP0;
}

void _start(void) __attribute__((section(".text.start")));
void _start(void)
{
    int r = a_setjmp(jump_buf);
    if (r == 0) {
        jump_steps++;
        a_longjmp(jump_buf, 7);
    }
    check("klib", "longjmp returns its value through setjmp", (u32)r, 7);
    check("klib", "the code after setjmp ran once", jump_steps, 1);
    jump_steps = 0;
    r = a_setjmp(jump_buf);
    /* If the kernel passed the 0 through, r would be 0 again and this jump would repeat for ever,
       with no FAIL line. */
    if (r == 0)
        a_longjmp(jump_buf, 0);
    check("klib", "longjmp with 0 returns 1", (u32)r, 1);

    char text[16];
    check("klib", "strcpy returns its target", (u32)a_strcpy(text, "kernel") == (u32)text, 1);
    check("klib", "strcpy copies", text[0] == 'k' && text[5] == 'l' && text[6] == 0, 1);

    a_init_heap(heap, sizeof heap);
    u8 *p1 = a_malloc(100), *p2 = a_malloc(200);
    check("klib", "malloc inside the heap", p1 >= heap && p2 + 200 <= heap + sizeof heap, 1);
    check("klib", "blocks apart", p2 >= p1 + 100, 1);
    check("klib", "malloc(0)", (u32)a_malloc(0), 0);
    check("klib", "too big", (u32)a_malloc(sizeof heap), 0);
    a_free(p1);
    /* 50 bytes fit the 100-byte hole at p1, so the same address comes back and freeing p1 again
       below is valid. */
    check("klib", "a freed block is used again", (u32)a_malloc(50), (u32)p1);
    a_free(p1);
    a_free(p2);
    a_free((void *)0x80001234u); /* not from malloc: ignored */
    /* 4000 of 4096 bytes fit only when the freed pieces have merged into one. */
    check("klib", "freed neighbours join", a_malloc(4000) != 0, 1);

    u32 header[14];
    check("klib", "LoadTest gives the entry point", a_load_test("cdrom:\\KLIB.EXE;1", header), 0x80010000u);
    check("klib", "LoadTest fills the header", header[2], 0x80010000u);
    check("klib", "LoadTest of a missing file", a_load_test("cdrom:\\NONE.EXE;1", header), 0);
    check("klib", "CdGetLbn finds the file", a_cd_get_lbn("cdrom:\\KLIB.EXE;1") > 16, 1);
    check("klib", "CdGetLbn of a missing file", (u32)a_cd_get_lbn("\\NONE.EXE;1"), 0xFFFFFFFFu);

    /* Two pixels sent, then a 16-pixel fill through the word calls. */
    static const u32 pixels[1] = {0x7C00001Fu};
    check("klib", "gpu_send_dma", (u32)a_gpu_send_dma(0, 500, 2, 1, pixels), 0);
    check("klib", "picture in VRAM", vram_word(0, 500), 0x7C00001Fu);
    const u32 fill[3] = {0x0200FF00u, 480u << 16 | 16u, 1u << 16 | 16u};
    check("klib", "GPU_cwp", (u32)a_gpu_cwp(fill, 3), 0);
    /* Green 0xFF becomes 31 in five bits, 31 << 5 = 0x03E0 per pixel, two pixels to the word. */
    check("klib", "fill in VRAM", vram_word(16, 480), 0x03E003E0u);

    /* The entry hook takes the interrupts until it is reset. */
    enter_critical();
    hook_buf[0] = (u32)hook_entry;
    /* Stacks grow down; starting at word 252 of 256 leaves 16 bytes above sp for the argument area
       a callee may write. */
    hook_buf[1] = (u32)&hook_stack[252];
    check("klib", "HookEntryInt", (u32)b_hook_entry_int(hook_buf), 0);
    exit_critical();
    for (u32 spins = 0; hook_calls < 3 && spins < 50000000u; spins++) {
    }
    enter_critical();
    check("klib", "the hook saw interrupts", hook_calls >= 3, 1);
    b_reset_entry_int();
    /* Read before interrupts are let in again, so any later change means the hook is still
       installed. */
    u32 seen = hook_calls;
    exit_critical();
    wait_vblanks(2);
    check("klib", "after ResetEntryInt the kernel serves them", hook_calls, seen);
    enter_critical();

    check("klib", "AddCDROMDevice", (u32)a_add_cdrom_device(), 1);
    check("klib", "AddMemCardDevice", (u32)a_add_memcard_device(), 1);
    check("klib", "add_nullcon_driver", (u32)a_add_nullcon_driver(), 1);
    check("klib", "EnqueueTimerAndVblankIrqs", (u32)c_enqueue_timer_vblank_irqs(1), 1);
    check("klib", "EnqueueSyscallHandler", (u32)c_enqueue_syscall_handler(0), 1);
    check("klib", "InstallExceptionHandlers", (u32)c_install_exception_handlers(), 1);
    check("klib", "InstallDevices", (u32)c_install_devices(0), 1);
    check("klib", "AdjustA0Table", (u32)c_adjust_a0_table(), 1);
    check("klib", "SysInitMemory outside kernel memory", (u32)c_sys_init_memory(0x80020000u, 64), 0);
    check("klib", "SysInitMemory", (u32)c_sys_init_memory(0x8000FF00u, 64), 1);
    check("klib", "alloc_kernel_memory from there", (u32)b_alloc_kernel_memory(16), 0x8000FF00u);
    /* At most 48 of the 64 bytes are left after the first 16. */
    check("klib", "and no further", (u32)b_alloc_kernel_memory(64), 0);
    finish("klib");
}
