// Memory-card files: the launcher's summary of a card, then the card loaded
// into port 1 and read sector by sector through the card protocol.
#include "devices/memcard.h"
#include "devices/sio.h"

#include "fuzz_util.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = fuzz::put_file("card1.mcd", data, size);
    MemcardSummary summary{};
    (void)card_inspect_file(path.c_str(), &summary);
    const MemcardPaths paths{path.c_str(), 1, "", 0};
    memcard_open(fuzz::scratch().c_str(), &paths);
    uint8_t sector[128];
    for (uint32_t s : {0u, 1u, 15u, 63u, 64u, 1023u, 1024u}) (void)card_read_sector(0, s, sector);
    std::memset(sector, 0x5A, sizeof sector);
    (void)card_write_sector(0, 100, sector);
    memcard_close();
    return 0;
}
