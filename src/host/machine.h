// Machine set-up: plugs the devices and the core's own units into the
// registrations the core offers (register handlers, clock stepping, the DMA
// host table, interrupt bindings, the frame boundary hooks), so that the
// emulated console is one machine. Run once at start-up, before the BIOS
// loads; running it again rewires the same things.
#pragma once

#include "psx_runtime.h"

// `host_frame` is the host's frame hook, run at every emulated vertical
// blank.
void machine_wire(void (*host_frame)());

// The guest context that device diagnostics read registers from.
void machine_set_context(CpuContext* context);

// The generated tables linked into the program (null: built without
// generated code, so there is no compiled BIOS). Set before machine_wire.
void machine_set_generated_tables(const PsxGeneratedTables* tables);
const PsxGeneratedTables* machine_generated_tables();
// The guest CPU context set up for the run (null before it exists); read by
// the run report and the freeze watchdog.
CpuContext* machine_context();
