// The set-up worker's two halves around the runtime's initialisation: the
// capture store with its history and switches, and the choice of compiler
// backend and compile command that configures the compile provider.
#pragma once

#include <string>

struct OverlaySetupParams;
// Capture store, its history and the capture switches; returns the store
// path the compile child would be told.
std::string overlay_setup_capture(const OverlaySetupParams& params, const std::string& exe_dir);
// The local toolchain, the compiler backend, the compile command and its
// switches, and the compile provider (periodic capture only with a command).
void overlay_setup_compile(const OverlaySetupParams& params, const std::string& exe_dir,
                           const std::string& cache_root, const std::string& store);
