// Handlers of the commands that the core answers itself.
#pragma once

#include <cstdint>

// {"id":N,"ok":true,"frame":F,"dispatch_miss_total":T,"dispatch_miss_unique":U}
void dbg_cmd_ping(int32_t id, const char* line);
// Replies ok, records the exit origin "tcp_quit", stops the transport and
// ends the process with status 0.
void dbg_cmd_quit(int32_t id, const char* line);
// Writes nothing: the request is answered with an empty reply.
void dbg_cmd_synth_recurse(int32_t id, const char* line);

// ---- machine state and memory ------------------------------------------
// frame; registers; guest bytes (read_ram and dump_ram are one command) and
// words through the memory map; one byte written; interrupt controller, root
// counters, event horizon, vertical-blank counts, BIOS identity, options.
void dbg_cmd_frame(int32_t id, const char* line);
void dbg_cmd_get_registers(int32_t id, const char* line);
void dbg_cmd_read_ram(int32_t id, const char* line);
void dbg_cmd_write_ram(int32_t id, const char* line);
void dbg_cmd_mem_words(int32_t id, const char* line);
void dbg_cmd_irq_state(int32_t id, const char* line);
void dbg_cmd_timers_state(int32_t id, const char* line);
void dbg_cmd_cycles_to_next_event(int32_t id, const char* line);
void dbg_cmd_vblank_rate(int32_t id, const char* line);
void dbg_cmd_bios_info(int32_t id, const char* line);
void dbg_cmd_game_options(int32_t id, const char* line);

// ---- parity and device-event probes -------------------------------------
void dbg_cmd_parity_ctl(int32_t id, const char* line);
void dbg_cmd_parity_dump(int32_t id, const char* line);
void dbg_cmd_devtrace_ctl(int32_t id, const char* line);
void dbg_cmd_devtrace_dump(int32_t id, const char* line);

// ---- dispatch, card-trace and function-trace ----------------------------
void dbg_cmd_dispatch_stats(int32_t id, const char* line);
void dbg_cmd_dispatch_check(int32_t id, const char* line);
void dbg_cmd_dispatch_tail(int32_t id, const char* line);
void dbg_cmd_card_trace_dump(int32_t id, const char* line);
void dbg_cmd_card_mgr_trace(int32_t id, const char* line);
void dbg_cmd_card_mgr_clear(int32_t id, const char* line);
void dbg_cmd_fn_filter(int32_t id, const char* line);
void dbg_cmd_fn_disable(int32_t id, const char* line);
void dbg_cmd_fn_clear(int32_t id, const char* line);
void dbg_cmd_fn_stats(int32_t id, const char* line);
// fn_entry_dump, fn_entry_tail and fn_exit_dump: "not initialized".
void dbg_cmd_fn_ring_dump(int32_t id, const char* line);
