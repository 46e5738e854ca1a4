// The host's interrupt/DMA event ring, fed by device code.
#pragma once

#include <cstdint>

// Event kinds of the ring.
enum DiagEventKind : uint32_t {
    DIAG_IRQ_DELIVER = 1,
    DIAG_IRQ_GATE = 2,
    DIAG_ISTAT_RAISE = 3,
    DIAG_ISTAT_CHANGE = 4,
    DIAG_DMA_KICK = 5,
    DIAG_DMA_DONE = 6,
    DIAG_MODE = 7,
    DIAG_DMA_SCHED = 8,
    DIAG_ENQ = 9,
    DIAG_DEQ = 10,
};

// Appends one event; never fails. Does nothing until the host installs its ring.
void diag_event_push(uint32_t kind, uint32_t detail);
void diag_event_push_aux(uint32_t kind, uint32_t detail, uint32_t aux);

typedef void (*DiagEventSink)(uint32_t kind, uint32_t detail, uint32_t aux);
void diag_set_event_sink(DiagEventSink sink);
