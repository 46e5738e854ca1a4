// Hooks of the debug command interface that the emulated machine calls.
// Without the debug subsystem they record nothing; it installs its rings
// through dbg_install_hooks.
#pragma once

#include <cstdint>

struct CpuContext;

using DbgWordReader = uint32_t (*)(CpuContext* context, uint32_t address);

struct DbgHooks {
    void (*poll)();
    void (*note_unknown_dispatch)(uint32_t pc, uint32_t key, uint32_t ra, uint32_t a0,
                                  uint32_t a1);
    uint64_t (*dispatch_tail_total)();
    uint32_t (*dispatch_tail_at)(uint64_t index);
    int (*parity_enabled)();
    void (*parity_record)(uint32_t kind, uint32_t value, uint32_t a, uint32_t b, uint32_t extra,
                          DbgWordReader reader, CpuContext* context);
    void (*parity_note_store)(uint32_t offset, uint32_t width, uint32_t pc);
    void (*note_window_read)(uint32_t offset, uint32_t value);
};

void dbg_install_hooks(const DbgHooks* hooks);

void dbg_poll();
void dbg_set_cpu_context(CpuContext* context);
CpuContext* dbg_cpu_context();
uint32_t dbg_guest_ra();
uint32_t dbg_guest_sp();

uint64_t dbg_dispatch_tail_total();
uint32_t dbg_dispatch_tail_at(uint64_t index);
void dbg_note_unknown_dispatch(uint32_t pc, uint32_t key, uint32_t ra, uint32_t a0, uint32_t a1);
int dbg_parity_enabled();
void dbg_parity_record(uint32_t kind, uint32_t value, uint32_t a, uint32_t b, uint32_t extra,
                       DbgWordReader reader, CpuContext* context);
void dbg_parity_note_store(uint32_t offset, uint32_t width, uint32_t pc);
void dbg_note_window_read(uint32_t offset, uint32_t value);

// Set while the guest RAM read window is armed; the raw word read of RAM
// reports reads only then.
extern int dbg_window_armed;
