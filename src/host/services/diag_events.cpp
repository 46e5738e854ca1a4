/*
 * Hands each event to the one installed sink, or drops it; the two-argument form passes 0 as aux.
 */
#include "host/services/diag_events.h"

namespace {
DiagEventSink g_sink = nullptr;
}

void diag_set_event_sink(DiagEventSink sink) { g_sink = sink; }

void diag_event_push(uint32_t kind, uint32_t detail) { diag_event_push_aux(kind, detail, 0); }

void diag_event_push_aux(uint32_t kind, uint32_t detail, uint32_t aux) {
    if (g_sink) g_sink(kind, detail, aux);
}
