// Temporary stand-in for the overlay service the interpreter's owner adds.
// Test-only.
int overlay_shadow_abort_flag() { return 0; }
