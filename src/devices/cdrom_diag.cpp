// Recording points of the drive's diagnostic rings. The rings themselves
// (event trace, command history) are not kept yet; the drive already calls
// these at every point they record.
#include "devices/cdrom.h"

void cdrom_trace(char, int32_t, int32_t, uint8_t) {}

void cdrom_record_command(char, uint8_t, const uint8_t*, int) {}
