/*
 * Formats a blank card image in memory and hands it to the file writer in one call, passing any
 * failure reason back to the caller.
 */
#include "launcher/launcher_card_file.h"

#include <vector>

#include "devices/memcard.h"
#include "platform/file_write.h"

int card_file_create_blank(const char* path, std::string* why) {
    if (!path || !path[0]) {
        if (why) *why = "no file name was given";
        return -1;
    }
    std::vector<uint8_t> image(kCardBytes);
    card_format_blank(image.data());
    std::string error;
    if (platform_replace_file(path, image.data(), image.size(), why ? &error : nullptr)) return 0;
    // The writer's reason leads with the path, which the caller names.
    const std::string lead = std::string(path) + ": ";
    // Only a match at the start counts: "a.mcd: disk full" becomes "disk full".
    if (error.rfind(lead, 0) == 0) error.erase(0, lead.size());
    if (why) *why = error;
    return -1;
}
