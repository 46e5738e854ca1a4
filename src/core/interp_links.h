// The neighbouring core units (memory map, code pages, dispatcher, entry
// hook, clock, interrupts) that the interpreter, the fallback and the kernel
// services call, through their own headers.
#pragma once

#include "core/clock.h"
#include "core/codepage.h"
#include "core/dispatch.h"
#include "core/entry_hook.h"
#include "core/irq.h"
#include "core/memory.h"
