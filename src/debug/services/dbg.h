// Hooks of the debug command interface that the emulated machine calls.
// The debug subsystem plugs its dispatcher, rings and probes in with
// dbg_install_hooks at start-up (dbg_init); until then they record nothing,
// no request is ever answered and the server reports itself not live.
//
// The probe hooks sit on hot paths (every guest store, every dispatched
// function, every raised interrupt): each is an inline test of one flag
// that the debug subsystem sets only while the probe is on.
#pragma once

#include <cstdint>

struct CpuContext;

using DbgWordReader = uint32_t (*)(CpuContext* context, uint32_t address);

struct DbgHooks {
    void (*poll)();
    void (*server_status)(int* live, int* port);
    uint32_t (*tcp_clients_dropped)();
    uint64_t (*tcp_send_stall_ms)();
    void (*shutdown)();
    void (*note_unknown_dispatch)(uint32_t pc, uint32_t key, uint32_t ra, uint32_t a0,
                                  uint32_t a1);
    uint64_t (*dispatch_tail_total)();
    uint32_t (*dispatch_tail_at)(uint64_t index);
    void (*parity_record)(uint32_t kind, uint32_t value, uint32_t a, uint32_t b, uint32_t extra,
                          DbgWordReader reader, CpuContext* context);
    void (*parity_note_store)(uint32_t offset, uint32_t width, uint32_t value);
    void (*note_window_read)(uint32_t offset, uint32_t value);
    void (*note_access)(uint32_t kind, uint32_t address, uint32_t value, uint32_t width, uint32_t pc);
    void (*frame_end)(uint64_t frame);
};

void dbg_install_hooks(const DbgHooks* hooks);

// The dispatcher: answers at most one pending request (poll points only).
void dbg_poll();
// live: 1 while a transport listens; port: the request slot's port word.
// Either output may be null.
void dbg_server_status(int* live, int* port);
uint32_t dbg_tcp_clients_dropped();
uint64_t dbg_tcp_send_stall_ms();
// Stops the transport; safe when none ever started.
void dbg_shutdown();

void dbg_set_cpu_context(CpuContext* context);
CpuContext* dbg_cpu_context();
uint32_t dbg_guest_ra();
uint32_t dbg_guest_sp();
// COP0 SR of the registered context, 0 when none.
uint32_t dbg_guest_sr();

uint64_t dbg_dispatch_tail_total();
uint32_t dbg_dispatch_tail_at(uint64_t index);
void dbg_note_unknown_dispatch(uint32_t pc, uint32_t key, uint32_t ra, uint32_t a0, uint32_t a1);

// Set while the parity probe is on (recording at function entries and
// thread switches).
extern int dbg_parity_on;
// Set while the parity probe is on and not frozen (store notes).
extern int dbg_parity_storing;

inline int dbg_parity_enabled() { return dbg_parity_on; }
void dbg_parity_record(uint32_t kind, uint32_t value, uint32_t a, uint32_t b, uint32_t extra,
                       DbgWordReader reader, CpuContext* context);
void dbg_parity_note_store_slow(uint32_t offset, uint32_t width, uint32_t value);
inline void dbg_parity_note_store(uint32_t offset, uint32_t width, uint32_t value) {
    if (__builtin_expect(dbg_parity_storing, 0)) dbg_parity_note_store_slow(offset, width, value);
}
void dbg_note_window_read(uint32_t offset, uint32_t value);

// Set while the guest RAM read window is armed; the raw word read of RAM
// reports reads only then.
extern int dbg_window_armed;

// Guest accesses the memory recorders keep (write traces, the frame access
// log, the frame fingerprint): set only while one of them is armed.
enum DbgAccessKind : uint32_t {
    DBG_ACCESS_RAM_WRITE = 0,
    DBG_ACCESS_SCRATCH_WRITE = 1,
    DBG_ACCESS_IO_WRITE = 2,
    DBG_ACCESS_IO_READ = 3,
};
extern int dbg_access_armed;
void dbg_note_access_slow(uint32_t kind, uint32_t address, uint32_t value, uint32_t width, uint32_t pc);
// address: the RAM offset, the scratchpad offset or the physical I/O
// address; called before a write lands (the old value is still there).
inline void dbg_note_access(uint32_t kind, uint32_t address, uint32_t value, uint32_t width, uint32_t pc) {
    if (__builtin_expect(dbg_access_armed, 0)) dbg_note_access_slow(kind, address, value, width, pc);
}

// The end of host frame `frame` (before the counter moves on): set only
// while a per-frame recorder (fingerprint, frame history) is on.
extern int dbg_frame_armed;
void dbg_frame_end_slow(uint64_t frame);
inline void dbg_frame_end(uint64_t frame) {
    if (__builtin_expect(dbg_frame_armed, 0)) dbg_frame_end_slow(frame);
}
