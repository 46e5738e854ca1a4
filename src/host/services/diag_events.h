// The interrupt/DMA event ring of the host's diagnostics. Device and
// interrupt code push events; until the host installs its ring they go
// nowhere.
#pragma once

#include <cstdint>

// Kinds: 1 IRQ_DELIVER, 2 IRQ_GATE, 3 ISTAT_RAISE, 4 ISTAT_CHANGE, 5 DMA_KICK,
// 6 DMA_DONE, 7 MODE, 8 DMA_SCHED, 9 ENQ, 10 DEQ.
using DiagEventSink = void (*)(uint32_t kind, uint32_t detail, uint32_t aux);

void diag_event_push(uint32_t kind, uint32_t detail);
void diag_event_push_aux(uint32_t kind, uint32_t detail, uint32_t aux);
void diag_set_event_sink(DiagEventSink sink);
