// overlay_capture_dump: a whole-RAM capture on demand, answered with the
// number of CD loads recorded; nothing is written before the first CD load
// after the game's entry has armed the capture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "overlay/overlay_capture_engine.h"
#include "overlay/overlay_capture_file.h"
#include "overlay/services/overlay_capture.h"
#include "platform/file_read.h"
#include "test_transport.h"

namespace fs = std::filesystem;

TEST(DebugCaptureCommands, DumpWritesAWholeCaptureOnceArmed) {
    // The process id keeps test programs running at the same time out of each other's folder, and
    // the removal clears what an earlier run with the same id left.
    const fs::path dir = fs::temp_directory_path() / ("kelvane_capture_cmd_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string store = (dir / "overlay_captures.json").string();
    // Only one callback is supplied, and it answers 1; the rest are null. The engine gets the
    // address of this table, so it is static and is uninstalled at the end.
    static const OverlayCaptureEnv env{nullptr, nullptr, nullptr, nullptr, nullptr, [] { return 1; },
                                       nullptr, nullptr, nullptr, nullptr};
    overlay_capture_set_env(&env);
    ASSERT_EQ(overlay_capture_set_store(store.c_str()), 1);
    overlay_capture_set_enabled(1);
    overlay_evidence_clear();
    // Both notes mean the same RAM: 0x801E0000 & 0x1FFFFFFF = 0x1E0000.
    overlay_note_exec(0x801E0000u);
    overlay_note_entry(0x1E0000u);

    TestTransport transport;
    EXPECT_EQ(transport.request(R"({"cmd":"overlay_capture_dump","id":5})"),
              "{\"id\":5,\"ok\":true,\"capture_entries\":0}\n\n");
    // A reply of ok with 0 entries goes with no file at all, not an empty one.
    EXPECT_FALSE(fs::exists(store));
    const uint8_t bytes[4] = {1, 2, 3, 4};
    overlay_capture_do_note_cd_load(0x1E0000, 4, bytes);
    overlay_capture_do_note_cd_load(0x1F0000, 4, bytes);
    EXPECT_EQ(transport.request(R"({"cmd":"overlay_capture_dump","id":6})"),
              "{\"id\":6,\"ok\":true,\"capture_entries\":2}\n\n");
    std::vector<OverlayCaptureRecord> records;
    std::string text, why;
    ASSERT_TRUE(platform_read_text_file(store, kOverlayCaptureMaxFileBytes, &text, &why)) << why;
    ASSERT_TRUE(overlay_capture_parse(text, &records, &why)) << why;
    // The reply counted two loads, yet the file holds one record, at the address noted as
    // executed; 0x1F0000 was loaded but never noted.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].load_addr, 0x801E0000u);
    overlay_capture_reset();
    overlay_capture_set_env(nullptr);
    fs::remove_all(dir);
}
