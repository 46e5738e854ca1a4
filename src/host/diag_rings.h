// The host's diagnostic rings: interrupt/DMA/scheduler events, memory-card
// read summaries, the card-data write trace and the main thread's stack
// use. Pushed by the emulated machine through the service calls, read by
// the run report and the debug commands. Nothing here allocates, locks or
// fails on the push side.
#pragma once

#include <cstddef>
#include <cstdint>

struct DiagEvent {
    uint64_t seq;
    uint64_t cycle;
    uint32_t pc;
    uint32_t func;
    uint32_t ovl;
    uint32_t istat;
    uint32_t imask;
    uint32_t aux;
    uint16_t kind;
    uint8_t mode;
    uint8_t detail;
};
constexpr uint32_t kDiagEventRing = 65536;

struct CardReadNote {
    uint64_t seq;
    uint64_t cycle;
    uint32_t func;
    uint32_t store_pc;
    uint16_t sector;
    uint8_t slot;
    uint8_t command;
    uint8_t checksum;
    uint8_t index;
    uint32_t dest;
    uint8_t data[16];
};
constexpr uint32_t kCardReadNotes = 32;

struct CardWriteMatch {
    uint64_t seq;
    uint64_t cycle;
    uint32_t address;
    uint32_t store_pc;
    uint32_t func;
    uint32_t value;
    uint16_t state;
    uint8_t index;
    uint8_t width;
    uint8_t slot;
};
constexpr uint32_t kCardWriteRing = 4096;

// Plugs the rings into the service calls the machine pushes through.
void diag_rings_install();

void diag_event_ring_push(uint32_t kind, uint32_t detail, uint32_t aux);
void diag_event_ring_clear();
// Writes the newest entries oldest first as a JSON array ("event_ring.json"
// when path is null). Entries written, or -1 when the file cannot be opened.
long diag_event_ring_dump(const char* path);
// {"total":N,"events":[...]} with the newest n entries (256 when n <= 0).
size_t diag_event_ring_tail(char* buffer, size_t size, int n);
uint64_t diag_event_ring_total();
const DiagEvent* diag_event_ring_entries();

void diag_card_read_record(uint8_t slot, uint8_t command, uint16_t sector, uint8_t checksum, uint8_t index,
                           const uint8_t* data16);
uint32_t diag_card_read_ring(const CardReadNote** out);
void diag_card_read_reset();

void diag_card_write_arm_record(uint8_t byte, uint16_t state, uint8_t index, uint8_t slot);
int diag_card_write_record(uint32_t address, uint32_t value, uint32_t width);
uint32_t diag_card_write_ring(const CardWriteMatch** out, uint64_t* total, uint32_t* write_index);
void diag_card_write_reset();

// Stack use of the main thread, measured once per frame step against the
// stack base captured at start-up.
void diag_mem_set_stack_base(uintptr_t base);
void diag_mem_sample(uint64_t frame, uintptr_t stack_address);
size_t diag_mem_samples_json(char* buffer, size_t size);
