// Guest-thread and register trace commands: the kernel's thread-context
// ring, the thread-switch, saved-register, restore and probe traces, and the
// SIO pc and SIO control-register traces. The _clear commands empty a trace;
// nothing else here changes state.
#pragma once

#include <cstdint>

void dbg_cmd_thread_ctx_ring(int32_t id, const char* line);
void dbg_cmd_thread_trace(int32_t id, const char* line);
void dbg_cmd_thread_trace_clear(int32_t id, const char* line);
void dbg_cmd_sreg_trace_stats(int32_t id, const char* line);
void dbg_cmd_sreg_trace_clear(int32_t id, const char* line);
void dbg_cmd_sreg_trace_find(int32_t id, const char* line);
void dbg_cmd_sreg_trace_dump(int32_t id, const char* line);
void dbg_cmd_restore_trace(int32_t id, const char* line);
void dbg_cmd_restore_trace_window(int32_t id, const char* line);
void dbg_cmd_restore_trace_clear(int32_t id, const char* line);
void dbg_cmd_probe_trace(int32_t id, const char* line);
void dbg_cmd_probe_clear(int32_t id, const char* line);
void dbg_cmd_sio_pc_trace(int32_t id, const char* line);
void dbg_cmd_sio_pc_window(int32_t id, const char* line);
void dbg_cmd_sio_ctrl_reg_trace(int32_t id, const char* line);
void dbg_cmd_sio_ctrl_reg_window(int32_t id, const char* line);
void dbg_cmd_sio_ctrl_reg_clear(int32_t id, const char* line);
