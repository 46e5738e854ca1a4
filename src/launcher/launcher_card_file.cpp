#include "launcher/launcher_card_file.h"

#include <vector>

#include "devices/memcard.h"
#include "platform/file_write.h"

int card_file_create_blank(const char* path) {
    if (!path || !path[0]) return -1;
    std::vector<uint8_t> image(kCardBytes);
    card_format_blank(image.data());
    return platform_replace_file(path, image.data(), image.size()) ? 0 : -1;
}
