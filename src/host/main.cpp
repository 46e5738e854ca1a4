#include <cstdio>

#include "host/machine.h"
#include "host/startup.h"
#include "platform/big_stack.h"

namespace {
char g_stdout_buf[512];
char g_stderr_buf[512];
}  // namespace

int main(int argc, char** argv) {
    // Line-buffered with small buffers so progress lines interleave sanely
    // with child processes and crash output.
    std::setvbuf(stdout, g_stdout_buf, _IOLBF, sizeof g_stdout_buf);
    std::setvbuf(stderr, g_stderr_buf, _IOLBF, sizeof g_stderr_buf);
#ifdef KELVANE_HAVE_GENERATED
    machine_set_generated_tables(&psx_generated_tables);
#endif
    // The guest's nested dispatch and exception frames run on main's stack.
    return platform_run_with_big_stack(host_main, argc, argv);
}
