/* The RAM-resident kernel: control blocks, events, threads, interrupt
 * dispatch, system calls and the small library calls. Copied from ROM to
 * 0x500 at boot; its own variables live outside that window (kbss), so the
 * copied bytes never change. */
#include "bios.h"

#define TT(off) (*(volatile u32 *)(0x80000000u + (off)))

u32 k_b_table[K_B_COUNT];
u32 k_c_table[K_C_COUNT];
u32 k_vblank_count;

static u32 k_heap_next;
static u32 k_conf_events, k_conf_tcbs, k_conf_stack;
/* Interrupt handler chains by priority 0 (first) to 3. Each entry is
 * {next, handler(verdict), verifier(), unused}. */
static u32 *k_int_chain[4];

/* --- library calls ----------------------------------------------------- */

void *k_memcpy(void *dst, const void *src, int n)
{
    u8 *d = dst;
    const u8 *s = src;
    while (n-- > 0)
        *d++ = *s++;
    return dst;
}

void *k_memset(void *dst, int c, int n)
{
    u8 *d = dst;
    while (n-- > 0)
        *d++ = (u8)c;
    return dst;
}

void *k_bzero(void *dst, int n)
{
    return k_memset(dst, 0, n);
}

int k_strcmp(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return (int)(u8)*a - (int)(u8)*b;
}

int k_strlen(const char *s)
{
    int n = 0;
    while (s[n])
        n++;
    return n;
}

int k_toupper(int c)
{
    return (c >= 'a' && c <= 'z') ? c - 32 : c;
}

/* --- kernel memory and configuration ------------------------------------ */

/* The end of what alloc_kernel_memory hands out; 0 until SysInitMemory
 * names one (then K_HEAP_END). */
static u32 k_heap_end;

void *k_alloc_kernel_memory(int size)
{
    u32 p = k_heap_next, end = k_heap_end ? k_heap_end : K_HEAP_END;
    if (size <= 0 || p > end || (u32)size > end - p)
        return 0;
    k_heap_next = p + (((u32)size + 3u) & ~3u);
    return (void *)p;
}

/* Kernel memory must lie inside 0xE000-0xFFFF (where SetConf puts the
 * control blocks); anything else is refused with 0. */
int k_set_kernel_memory(u32 addr, u32 size)
{
    u32 a = addr | 0x80000000u;
    if (a < K_HEAP_START || a >= K_HEAP_END || size > K_HEAP_END - a)
        return 0;
    k_heap_next = (a + 3u) & ~3u;
    k_heap_end = a + size;
    return 1;
}

/* Control blocks are allocated once per SetConf; single frees are not
 * tracked. */
int k_free_kernel_memory(void *p)
{
    (void)p;
    return 1;
}

/* Lays out the control blocks in kernel memory: exception chains, process
 * block, TCB array (TCB 0 in use and current) and EvCB array. Counts are
 * clamped so that everything fits in 0xE000-0xFFFF. */
void k_set_conf(u32 events, u32 tcbs, u32 stack)
{
    u32 *pcb, *tcb, *chains;
    EvCB *ev;
    if (events < 1)
        events = 1;
    if (events > 64)
        events = 64;
    if (tcbs < 1)
        tcbs = 1;
    if (tcbs > 16)
        tcbs = 16;
    k_conf_events = events;
    k_conf_tcbs = tcbs;
    k_conf_stack = stack;

    k_heap_next = K_HEAP_START;
    k_heap_end = 0;
    chains = k_alloc_kernel_memory(4 * 8);
    k_bzero(chains, 4 * 8);
    pcb = k_alloc_kernel_memory(4);
    tcb = k_alloc_kernel_memory((int)(tcbs * TCB_SIZE));
    ev = k_alloc_kernel_memory((int)(events * EVCB_SIZE));
    k_bzero(tcb, (int)(tcbs * TCB_SIZE));
    k_bzero(ev, (int)(events * EVCB_SIZE));
    for (u32 i = 0; i < tcbs; i++)
        tcb[i * (TCB_SIZE / 4) + TCB_W_STATUS] = TCB_FREE;
    tcb[TCB_W_STATUS] = TCB_USED;
    *pcb = (u32)tcb;

    TT(TT_EXC_CHAIN) = (u32)chains;
    TT(TT_EXC_CHAIN + 4) = 4 * 8;
    TT(TT_PCB) = (u32)pcb;
    TT(TT_PCB + 4) = 4;
    TT(TT_TCB) = (u32)tcb;
    TT(TT_TCB + 4) = tcbs * TCB_SIZE;
    TT(TT_EVCB) = (u32)ev;
    TT(TT_EVCB + 4) = events * EVCB_SIZE;
    for (int i = 0; i < 4; i++)
        k_int_chain[i] = 0;
}

void k_get_conf(u32 *events, u32 *tcbs, u32 *stack)
{
    if (events)
        *events = k_conf_events;
    if (tcbs)
        *tcbs = k_conf_tcbs;
    if (stack)
        *stack = k_conf_stack;
}

u32 k_get_stack_top(void)
{
    return k_conf_stack;
}

u32 *k_get_b0_table(void)
{
    return k_b_table;
}

u32 *k_get_c0_table(void)
{
    return k_c_table;
}

/* --- root counters ------------------------------------------------------- */

/* Counters are named 0-2 or by their event class 0xF2000000-0xF2000002,
 * as libraries pass them: only the low 16 bits count. 3 (0xF2000003) is
 * the vertical-retrace software counter (the count of vertical blanks).
 * Anything else is refused with -1. */
static int rcnt_index(u32 t)
{
    u32 i = t & 0xFFFFu;
    return i <= 3 ? (int)i : -1;
}

/* init_timer's flags are the libraries' mode word, not a mode register
 * value: 0x1000 interrupt at the target, 0x0100 count on to 0xFFFF, 0x0010
 * stop (counter 2), 0x0001 system clock. The register always gets
 * interrupt repeat; counters 0 and 1 count their own slower source (dot
 * clock, horizontal retrace) and counter 2 the system clock / 8 unless the
 * system clock is asked for. Only counters 0-2 can be set up. */
int k_init_timer(u32 t, u32 reload, u32 flags)
{
    int i = rcnt_index(t);
    if (i < 0 || i == 3)
        return 0;
    u32 mode = 0x0040;
    if (!(flags & 0x0100))
        mode |= 0x0008;
    if (flags & 0x1000)
        mode |= 0x0010;
    if (!(flags & 0x0001))
        mode |= i == 2 ? 0x0200 : 0x0100;
    if (i == 2 && (flags & 0x0010))
        mode |= 0x0001;
    TIMER_MODE(i) = 0;
    TIMER_TARGET(i) = reload & 0xFFFF;
    TIMER_MODE(i) = mode;
    return 1;
}

u32 k_get_timer(u32 t)
{
    int i = rcnt_index(t);
    if (i < 0)
        return 0;
    return i == 3 ? k_vblank_count : TIMER_COUNT(i) & 0xFFFF;
}

static u32 rcnt_line(int i)
{
    return i == 3 ? 1u << IRQ_VBLANK : 1u << (IRQ_TIMER0 + i);
}

int k_enable_timer_irq(u32 t)
{
    int i = rcnt_index(t);
    if (i < 0)
        return 0;
    I_MASK |= rcnt_line(i);
    return 1;
}

int k_disable_timer_irq(u32 t)
{
    int i = rcnt_index(t);
    if (i < 0)
        return 0;
    I_MASK &= ~rcnt_line(i);
    return 1;
}

int k_restart_timer(u32 t)
{
    int i = rcnt_index(t);
    if (i < 0)
        return 0;
    if (i == 3)
        k_vblank_count = 0;
    else
        TIMER_COUNT(i) = 0;
    return 1;
}

/* Whether the kernel acknowledges counter t's interrupt after delivering
 * its events; returns the previous setting, or -1 for an unknown id. */
int k_change_clear_rcnt(u32 t, int clear)
{
    int i = rcnt_index(t);
    if (i < 0)
        return -1;
    u32 bit = rcnt_line(i);
    int old = !(k_no_clear_mask & bit);
    if (clear)
        k_no_clear_mask &= ~bit;
    else
        k_no_clear_mask |= bit;
    return old;
}

/* --- events -------------------------------------------------------------- */

static EvCB *ev_table(u32 *count)
{
    *count = TT(TT_EVCB + 4) / EVCB_SIZE;
    return (EvCB *)TT(TT_EVCB);
}

/* The event handle comes from the program: anything that is not a handle
 * of an existing block is refused. */
static volatile EvCB *ev_lookup(u32 handle)
{
    u32 count;
    EvCB *t = ev_table(&count);
    u32 i = handle & 0xFFFFu;
    if ((handle & 0xFFFF0000u) != EV_HANDLE || !t || i >= count)
        return 0;
    return &t[i];
}

int k_deliver_event(u32 cls, u32 spec)
{
    u32 count;
    volatile EvCB *t = ev_table(&count);
    if (!t)
        return 0;
    for (u32 i = 0; i < count; i++) {
        volatile EvCB *e = &t[i];
        if (e->status != EV_ENABLED || e->cls != cls || e->spec != spec)
            continue;
        if (e->mode == EV_MODE_READY) {
            e->status = EV_READY;
        } else if (e->mode == EV_MODE_CALL && e->handler) {
            ((void (*)(void))e->handler)();
        }
    }
    return 0;
}

int k_undeliver_event(u32 cls, u32 spec)
{
    u32 count;
    volatile EvCB *t = ev_table(&count);
    if (!t)
        return 0;
    for (u32 i = 0; i < count; i++) {
        volatile EvCB *e = &t[i];
        if (e->status == EV_READY && e->mode == EV_MODE_READY && e->cls == cls &&
            e->spec == spec)
            e->status = EV_ENABLED;
    }
    return 0;
}

u32 k_open_event(u32 cls, u32 spec, u32 mode, u32 handler)
{
    u32 count;
    volatile EvCB *t = ev_table(&count);
    if (!t)
        return 0xFFFFFFFFu;
    for (u32 i = 0; i < count; i++) {
        volatile EvCB *e = &t[i];
        if (e->status != EV_FREE)
            continue;
        e->cls = cls;
        e->spec = spec;
        e->mode = mode;
        e->handler = handler;
        e->status = EV_DISABLED;
        return EV_HANDLE | i;
    }
    return 0xFFFFFFFFu;
}

int k_close_event(u32 ev)
{
    volatile EvCB *e = ev_lookup(ev);
    if (!e)
        return 0;
    e->status = EV_FREE;
    return 1;
}

int k_enable_event(u32 ev)
{
    volatile EvCB *e = ev_lookup(ev);
    if (!e)
        return 0;
    if (e->status != EV_FREE)
        e->status = EV_ENABLED;
    return 1;
}

int k_disable_event(u32 ev)
{
    volatile EvCB *e = ev_lookup(ev);
    if (!e)
        return 0;
    if (e->status != EV_FREE)
        e->status = EV_DISABLED;
    return 1;
}

int k_test_event(u32 ev)
{
    volatile EvCB *e = ev_lookup(ev);
    if (!e || e->status != EV_READY)
        return 0;
    e->status = EV_ENABLED;
    return 1;
}

/* Waits until the event is ready; an event that is not enabled can never
 * become ready, so that returns 0 at once. */
int k_wait_event(u32 ev)
{
    volatile EvCB *e = ev_lookup(ev);
    if (!e)
        return 0;
    for (;;) {
        u32 s = e->status;
        if (s == EV_READY) {
            e->status = EV_ENABLED;
            return 1;
        }
        if (s != EV_ENABLED)
            return 0;
    }
}

/* --- threads ------------------------------------------------------------- */

static u32 *tcb_lookup(u32 handle)
{
    u32 base = TT(TT_TCB), count = TT(TT_TCB + 4) / TCB_SIZE;
    u32 i = handle & 0xFFFFu;
    if ((handle & 0xFFFF0000u) != TH_HANDLE || !base || i >= count)
        return 0;
    return (u32 *)(base + i * TCB_SIZE);
}

u32 k_open_thread(u32 pc, u32 sp, u32 gp)
{
    u32 base = TT(TT_TCB), count = TT(TT_TCB + 4) / TCB_SIZE;
    for (u32 i = 0; i < count && base; i++) {
        u32 *t = (u32 *)(base + i * TCB_SIZE);
        if (t[TCB_W_STATUS] != TCB_FREE)
            continue;
        k_bzero(t, TCB_SIZE);
        t[TCB_W_STATUS] = TCB_USED;
        t[TCB_W_EPC] = pc;
        t[TCB_W_REG(28)] = gp;
        t[TCB_W_REG(29)] = sp;
        t[TCB_W_REG(30)] = sp;
        /* Interrupts enabled once the thread runs (pushed form). */
        t[TCB_W_SR] = 0x404;
        return TH_HANDLE | i;
    }
    return 0xFFFFFFFFu;
}

int k_close_thread(u32 th)
{
    u32 *t = tcb_lookup(th);
    if (!t)
        return 0;
    t[TCB_W_STATUS] = TCB_FREE;
    return 1;
}

int k_change_thread(u32 th)
{
    u32 *t = tcb_lookup(th);
    if (!t || t[TCB_W_STATUS] != TCB_USED)
        return 0;
    k_change_thread_syscall((u32)t);
    return 1;
}

/* --- interrupts ---------------------------------------------------------- */

int k_sys_enq_int_rp(u32 prio, u32 *entry)
{
    if (prio > 3 || !entry)
        return 0;
    entry[0] = (u32)k_int_chain[prio];
    k_int_chain[prio] = entry;
    return 1;
}

int k_sys_deq_int_rp(u32 prio, u32 *entry)
{
    if (prio > 3 || !entry)
        return 0;
    for (u32 **p = &k_int_chain[prio]; *p; p = (u32 **)&(*p)[0]) {
        if (*p == entry) {
            *p = (u32 *)entry[0];
            return 1;
        }
    }
    return 0;
}

static void k_run_int_chains(void)
{
    for (int prio = 0; prio < 4; prio++) {
        for (u32 *e = k_int_chain[prio]; e; e = (u32 *)e[0]) {
            u32 verdict = 1;
            if (e[2])
                verdict = ((u32(*)(void))e[2])();
            if (verdict && e[1])
                ((void (*)(u32))e[1])(verdict);
        }
    }
}

static const u32 k_irq_class[11] = {
    0xF0000001u, 0xF0000002u, 0xF0000003u, 0xF0000004u, 0xF0000005u, 0xF0000006u,
    0xF0000006u, 0xF0000008u, 0,           0xF0000009u, 0,
};

/* Serves every pending, enabled interrupt: registered handlers first (they
 * see the devices' own status untouched), then the events, then the
 * acknowledge, so that no line stays raised and re-enters the handler. */
static void k_irq(void)
{
    u32 pend = I_STAT & I_MASK & 0x7FFu;
    if (!pend)
        return;
    k_run_int_chains();
    for (u32 n = 0; n < 11; n++) {
        if (!(pend & (1u << n)))
            continue;
        if (n == IRQ_VBLANK) {
            k_vblank_count++;
            k_pad_vblank();
            k_deliver_event(0xF2000003u, 0x0002);
        } else if (n >= IRQ_TIMER0 && n <= IRQ_TIMER0 + 2) {
            k_deliver_event(0xF2000000u + (n - IRQ_TIMER0), 0x0002);
        } else if (n == IRQ_DMA) {
            /* Acknowledge the channel flags so the next completion raises
             * the line again. */
            u32 dicr = DMA_DICR;
            DMA_DICR = (dicr & 0x00FF803Fu) | (dicr & 0x7F000000u);
        }
        if (k_irq_class[n])
            k_deliver_event(k_irq_class[n], 0x1000);
    }
    /* Lines the program chose to acknowledge itself stay raised. */
    I_STAT = ~(pend & ~k_no_clear_mask);
}

static void k_syscall(u32 *tcb)
{
    u32 a0 = tcb[TCB_W_REG(4)];
    tcb[TCB_W_EPC] += 4;
    switch (a0) {
    case 1: /* EnterCriticalSection: previous enable state in v0. */
        tcb[TCB_W_REG(2)] = (tcb[TCB_W_SR] >> 2) & 1u;
        tcb[TCB_W_SR] &= ~0x4u;
        break;
    case 2: /* ExitCriticalSection */
        tcb[TCB_W_SR] |= 0x404u;
        tcb[TCB_W_REG(2)] = 0;
        break;
    case 3: { /* ChangeThreadSubFunction(a1 = TCB) */
        u32 next = tcb[TCB_W_REG(5)];
        u32 base = TT(TT_TCB), size = TT(TT_TCB + 4);
        tcb[TCB_W_REG(2)] = 1;
        if (base && next - base < size && (next - base) % TCB_SIZE == 0 &&
            ((u32 *)next)[TCB_W_STATUS] == TCB_USED)
            *(volatile u32 *)TT(TT_PCB) = next;
        break;
    }
    default:
        break;
    }
}

/* Called by the exception handler with the current TCB holding the
 * interrupted registers. */
void k_exception_c(u32 *tcb)
{
    u32 code = (tcb[TCB_W_CAUSE] >> 2) & 0x1Fu;
    if (code == 0) {
        if (k_entry_int_hook)
            k_longjmp(k_entry_int_hook, 1);
        k_irq();
    }
    else if (code == 8)
        k_syscall(tcb);
    else
        tcb[TCB_W_EPC] += 4; /* other traps: skip the instruction */
}

/* Exec (A 43h): clears the BSS, sets the stack from the header (or keeps
 * the configured one) and enters the program with a0/a1. */
int k_exec(ExecHeader *h, u32 argc, u32 argv)
{
    u32 sp;
    if (h->b_addr && h->b_size)
        k_bzero((void *)h->b_addr, (int)h->b_size);
    sp = h->s_addr ? h->s_addr + h->s_size : k_conf_stack;
    k_exec_jump(h->pc, sp, h->gp, argc, argv);
    return 0;
}
