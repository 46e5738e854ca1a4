#include "gpu/widescreen.h"

// Widescreen is off (mode 0): no side buffer is ever selected, so no
// primitive is stretched.
int ws_backdrop_stretch_select() { return 0; }
