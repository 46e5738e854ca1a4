// Kernel-call, dispatch-miss and event-control-block commands: the ring of
// logged kernel calls (and which kernel-call tier serves them), the BIOS
// table-call log, the log of guest addresses the dispatcher had no code for,
// and the BIOS event control blocks in guest RAM.
#pragma once

#include <cstdint>

void dbg_cmd_hle_dump(int32_t id, const char* line);
void dbg_cmd_bioscall_dump(int32_t id, const char* line);
void dbg_cmd_unknown_dispatch_log(int32_t id, const char* line);
void dbg_cmd_evcb_snapshot(int32_t id, const char* line);
void dbg_cmd_evcb_walk_dump(int32_t id, const char* line);
void dbg_cmd_evcb_walk_stats(int32_t id, const char* line);
