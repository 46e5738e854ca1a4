// Shared between the register/command unit and the read engine of the
// CD-ROM drive; not for other subsystems.
#pragma once

#include "devices/cdrom.h"

namespace cdrom_detail {

extern CdromState g_cd;
extern CdromHost g_host;

inline uint64_t now() { return g_host.cycles_now ? g_host.cycles_now() : 0; }
inline uint32_t host_frame() {
    if (g_host.frame_word) return uint32_t(*g_host.frame_word);
    return g_host.frame_number ? g_host.frame_number() : 0;
}
uint64_t host_ms();

// Cycles from now until `at`, 0 once passed, at most 0x7FFFFFFF.
uint32_t until(uint64_t at);
// The same from a cycle `from` the caller already read.
uint32_t until_from(uint64_t at, uint64_t from);

// A response whose interrupt is enabled and not raised yet.
inline bool response_waiting() { return !g_cd.irq_raised && (g_cd.irq_type & g_cd.irq_enable & 7); }

inline uint8_t to_bcd(uint32_t v) { return uint8_t(((v / 10) % 10) << 4 | (v % 10)); }
inline uint32_t from_bcd(uint8_t b) { return uint32_t(b & 0xF) + uint32_t(b >> 4) * 10; }

// Ends a running data read and drops a held data-ready response.
void stop_data_read();
// Empties the 8 data slots.
void clear_slots();
// Resets the read engine for a controller reset.
void reset_read_engine();
int32_t read_lba();
// The data register: the next byte of the current slot while data is ready.
uint8_t cdrom_data_register_read();
// Sends a held data-ready response once its release time has come.
void cdrom_release_held();
// On a warm route the drive waits while the consumer has not taken the
// last sector.
bool cdrom_waiting_on_route_consumer();

}  // namespace cdrom_detail
