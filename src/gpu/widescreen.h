// What the renderers ask of the widescreen machinery per primitive.
#pragma once

// Backdrop-stretch decision for the primitive being drawn while a side buffer
// is selected: 0 no stretch, 1 stretch, 2 outer stretch of the edges.
int ws_backdrop_stretch_select();
