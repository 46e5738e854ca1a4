// The clock/interrupt and kernel/interpreter units that the dispatcher and
// the memory bus call by name, through their own headers.
#pragma once

#include "core/bios_hook.h"
#include "core/clock.h"
#include "core/fallback.h"
#include "core/idle.h"
#include "core/irq.h"
#include "core/kernel.h"
#include "core/timers.h"
