#include "overlay/overlay_later.h"

#include "overlay/overlay_setup.h"

std::string overlay_setup_capture(const OverlaySetupParams&, const std::string& exe_dir) {
    return exe_dir + "/overlay_captures.json";
}

void overlay_setup_compile(const OverlaySetupParams&, const std::string&, const std::string&, const std::string&) {}
