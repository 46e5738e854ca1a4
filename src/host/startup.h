// The whole host programme: start-up, the boot, the guest run and the
// shut-down. Returns the process exit status.
#pragma once

int host_main(int argc, char** argv);
