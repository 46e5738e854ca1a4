// Which device parts this build has. The GPU's command processing and the
// CD-ROM drive join the machine as they are built; until then start-up
// keeps compiling and stops at the step that needs the missing part.
#pragma once

#if __has_include("gpu/gpu.h")
#define HOST_HAVE_GPU 1
#include "gpu/gpu.h"
#include "gpu/widescreen.h"
#else
#define HOST_HAVE_GPU 0
#endif

#if __has_include("devices/cdrom.h")
#define HOST_HAVE_CDROM 1
#include "devices/cdrom.h"
#else
#define HOST_HAVE_CDROM 0
#endif
