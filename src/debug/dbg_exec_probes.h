// The cycle watch and the PC probe: two probes the debug commands arm,
// clear and dump. Both record at guest function entries, the points where
// the machine reports each dispatched target: the cycle watch notes the
// cycle count of entries at its anchor (or inside anchor..end), the PC
// probe counts entries at up to 16 addresses and samples registers there.
#pragma once

#include <cstdint>

struct CpuContext;

constexpr uint32_t kCycWatchHits = 1024;
constexpr uint32_t kPcProbeSlots = 16;
constexpr uint32_t kPcProbeSamples = 64;

// 1 while either probe is armed (the function-entry hook's flag follows).
int dbg_exec_probes_armed();
// A guest function entry at pc.
void dbg_exec_probes_on_entry(uint32_t pc, const CpuContext* context);

void dbg_cmd_cyc_watch(int32_t id, const char* line);
void dbg_cmd_cyc_watch_dump(int32_t id, const char* line);
void dbg_cmd_cyc_watch_clear(int32_t id, const char* line);
void dbg_cmd_pc_probe_arm(int32_t id, const char* line);
void dbg_cmd_pc_probe_dump(int32_t id, const char* line);
void dbg_cmd_pc_probe_clear(int32_t id, const char* line);
