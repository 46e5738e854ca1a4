// Small runtime helpers that exist only for generated code (their
// declarations are in psx_runtime.h); this header adds nothing but keeps
// the unit's name visible.
#pragma once

#include "psx_runtime.h"
