#include "host/boot_report.h"

#include <gtest/gtest.h>

// The progress words alone decide whether there is anything to say; the
// disc is only looked at for a missing or refused executable.
TEST(BootReport, ProgressWordsDecideWhetherTheBootFailed) {
    struct Case {
        uint32_t stage, error;
        const char* disc;
        const char* says;
    } cases[] = {
        {kBootStageEnter, 0, "", ""},                      // the game was entered
        {kBootStageEnter, kBootErrorNoExe, "", ""},        // ...whatever the words hold later
        {3, 0, "", ""},                                    // no error set
        {0, kBootErrorDrive, "", "there is no disc in the drive"},
        {0, kBootErrorDrive, "/discs/x.iso", "the CD-ROM drive did not answer"},
        {4, kBootErrorNoExe, "", "there is no disc in the drive"},
        {4, kBootErrorNoExe, "/nonexistent/x.iso", "the disc image could not be opened"},
        {4, 9, "", "the BIOS reported boot error 9 at stage 4"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host_boot_failure(c.stage, c.error, c.disc), c.says) << c.stage << " " << c.error << " " << c.disc;
    const uint8_t ram[8] = {0x78, 0x56, 0x34, 0x12, 6, 0, 0, 0};
    EXPECT_EQ(host_boot_word(ram, 0), 0x12345678u);
    EXPECT_EQ(host_boot_word(ram, 4), 6u);
}
