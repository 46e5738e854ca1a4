// Memory cards: the blank format, loading and creating card files, the
// protocol runs for read, write and identify through the SIO exchange, and
// write-back that never leaves a torn card file.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "sio_fixture.h"
#include "test_files.h"

using namespace sio_test;
namespace fs = std::filesystem;

namespace {

// A file that is missing or can't be opened gives an empty vector instead of an error, so callers
// that index into the result should check its size first, or compare whole vectors.
std::vector<uint8_t> file_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Replaces the whole content, or creates the file. The parent directory has to exist already,
// which is why the tests call create_directories before it. The stream closes on return, so the
// bytes are in the file before the next step opens it.
void write_bytes(const fs::path& p, const std::vector<uint8_t>& data) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

class Memcard : public SioFixture {
protected:
    void SetUp() override {
        SioFixture::SetUp();
        // The process id keeps test processes that run side by side out of each other's directory.
        // remove_all then clears what an earlier process with the same id may have left. The
        // directory itself is not created here: a test either makes it or leaves that to
        // memcard_open.
        dir = fs::path(testing::TempDir()) / ("kelvane_memcard_" + std::to_string(getpid()));
        fs::remove_all(dir);
    }
    void TearDown() override {
        // The base fixture is torn down first, so the directory still exists while that runs.
        SioFixture::TearDown();
        fs::remove_all(dir);
    }
    // A card whose sector n holds bytes (n + i) & 0xFF.
    std::vector<uint8_t> patterned() {
        std::vector<uint8_t> img(kCardBytes);
        card_format_blank(img.data());
        // Frames 0 to 63 keep the blank format, so the image still loads as a card and the pattern
        // starts at frame 64. Values wrap at 256: sector 0x50 starts with 0x50, and sector 300
        // (0x12C) starts with 0x2C.
        for (uint32_t s = 64; s < kCardFrames; ++s)
            for (uint32_t i = 0; i < 128; ++i) img[s * 128 + i] = uint8_t(s + i);
        return img;
    }
    // Puts the image in slot 1 under its default name, then opens with no explicit paths. Slot 2
    // has no file at this point, so opening also creates a blank card2.mcd beside it.
    void open_with_card1(const std::vector<uint8_t>& img) {
        fs::create_directories(dir);
        write_bytes(dir / "card1.mcd", img);
        memcard_open(dir.string().c_str(), nullptr);
    }
    // 81 52 00 00, the sector, then 134 bytes more.
    static std::vector<uint8_t> read_sequence(uint16_t sector) {
        // The length follows from the reply: 10 header bytes, 128 data bytes, the checksum and the
        // end byte make 140. In the reply the data is therefore at 10 to 137, the checksum at 138
        // and the end byte at 139.
        std::vector<uint8_t> seq(140, 0x00);
        seq[0] = 0x81;
        seq[1] = 'R';
        // The sector number goes high byte first, so 0x0400 is sent as 04 00.
        seq[4] = uint8_t(sector >> 8);
        seq[5] = uint8_t(sector);
        return seq;
    }
    // Builds a full write command: 6 bytes of header and address, the data, the checksum and 3
    // trailing bytes, which is 138 for a 128-byte sector. A chk_delta of 0 sends the right
    // checksum and any small other value a wrong one.
    static std::vector<uint8_t> write_sequence(uint16_t sector, const std::vector<uint8_t>& data, int chk_delta) {
        std::vector<uint8_t> seq{0x81, 'W', 0x00, 0x00, uint8_t(sector >> 8), uint8_t(sector)};
        // The checksum is the XOR of both address bytes and all data bytes. With 128 equal data
        // bytes the data cancels out, so sector 0x50 filled with 0x33 has checksum 0x50.
        uint8_t chk = uint8_t((sector >> 8) ^ (sector & 0xFF));
        for (uint8_t b : data) {
            seq.push_back(b);
            chk ^= b;
        }
        seq.push_back(uint8_t(chk + chk_delta));
        // The host has nothing more to say, but the card can answer only while bytes are clocked:
        // these three fetch 5C, 5D and the status byte.
        seq.insert(seq.end(), {0x00, 0x00, 0x00});
        return seq;
    }
    fs::path dir;
};

TEST_F(Memcard, MissingCardsAreCreatedFormatted) {
    // SetUp left no directory behind, so this call has to make the directory as well as both card
    // files.
    memcard_open(dir.string().c_str(), nullptr);
    for (const char* name : {"card1.mcd", "card2.mcd"}) {
        const std::vector<uint8_t> img = file_bytes(dir / name);
        // Stops the test on a wrong size, because the checks below index up to frame 64.
        ASSERT_EQ(img.size(), kCardBytes) << name;
        EXPECT_EQ(img[0], 'M');
        EXPECT_EQ(img[1], 'C');
        // The last byte of a frame is the XOR of the bytes before it. Here only 'M' and 'C'
        // contribute: 0x4D ^ 0x43 = 0x0E.
        EXPECT_EQ(img[127], 0x0E);
        // Frames 1 to 15 are the directory, one entry for each save block. 0xA0 in the first byte
        // marks a free block, and the checksum in the last byte comes out at the same value.
        for (int f = 1; f <= 15; ++f) {
            EXPECT_EQ(img[f * 128], 0xA0) << f;
            EXPECT_EQ(img[f * 128 + 127], 0xA0) << f;
        }
        EXPECT_TRUE(std::equal(img.begin(), img.begin() + 128, img.begin() + 63 * 128)) << "frame 63 copies frame 0";
        EXPECT_EQ(img[64 * 128], 0xFF) << "save blocks stay erased";
    }
    EXPECT_TRUE(card_slot_loaded(0) && card_slot_loaded(1));
}

TEST_F(Memcard, ShortOrOversizedCardFileIsLeftAloneAndAnswersNothing) {
    // One size is far too small and the other a single byte too large, so a check that only asks
    // for enough bytes would fail here.
    for (size_t size : {size_t(1000), size_t(kCardBytes + 1)}) {
        fs::create_directories(dir);
        const std::vector<uint8_t> junk(size, 0x5A);
        write_bytes(dir / "card1.mcd", junk);
        memcard_open(dir.string().c_str(), nullptr);
        EXPECT_FALSE(card_slot_loaded(0)) << size;
        // The bad file in slot 1 must not keep slot 2 from getting its newly created card.
        EXPECT_TRUE(card_slot_loaded(1));
        const auto a = run(kSelectPort1, {0x81, 'R', 0x00});
        EXPECT_EQ(rx_of(a), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
        EXPECT_FALSE(a[0].ack) << "an empty slot never acknowledges a select";
        ctrl(0);
        // Flushing explicitly shows that the write-back path leaves the file alone too, not just
        // the loading.
        card_flush_all();
        EXPECT_EQ(file_bytes(dir / "card1.mcd"), junk) << "the file is not overwritten";
        // Also removes the card2.mcd made in this round, so the next size starts from an empty
        // directory.
        fs::remove_all(dir);
    }
}

// What stands at a card's name and is no card is left out with one line
// that names it as the player did (a link by its own name, not its
// target's) and says what it is; the card summary takes it for no card
// too, and nothing is written to it.
TEST_F(Memcard, WhatIsNoCardIsLeftOutNamedAsThePlayerNamedIt) {
    // One thing to put at the card's path. make builds it there and returns false if it could not,
    // and reason is the exact text expected after the path in the message.
    struct Case {
        std::string name;
        std::function<bool(const fs::path&)> make;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"short", [](const fs::path& p) { write_bytes(p, std::vector<uint8_t>(18, 0x5A)); return true; },
         "18 bytes, not a 131072-byte card"},
        {"long", [](const fs::path& p) { write_bytes(p, std::vector<uint8_t>(kCardBytes + 1, 0x5A)); return true; },
         "131073 bytes, more than the 131072 allowed"},
        {"link to a short file",
         [this](const fs::path& p) {
             write_bytes(dir / "short-target", std::vector<uint8_t>(18, 0x5A));
             fs::create_symlink(dir / "short-target", p);
             return true;
         },
         "18 bytes, not a 131072-byte card"},
        {"link to a socket",
         [this](const fs::path& p) {
             // The relative target resolves against the link's own directory. The link dangles
             // until the next statement creates the socket it points to.
             fs::create_symlink("socket-target", p);
             return make_unix_socket(dir / "socket-target");
         },
         "not a regular file (a socket)"},
    };
    for (const NotARegularFile& c : kNotRegularFiles) cases.push_back({c.name, c.make, c.reason});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path card = dir / "card2.mcd";
        ASSERT_TRUE(c.make(card));
        // symlink_status looks at the link itself and not at its target, so the later comparison
        // also notices a link that was replaced by a plain file.
        const auto kind = fs::symlink_status(card).type();
        testing::internal::CaptureStderr();
        memcard_open(dir.string().c_str(), nullptr);
        // The flush runs inside the capture, so the exact comparison below fails if flushing
        // repeats the message or if creating card1.mcd prints anything.
        card_flush_all();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "kelvane: memory card left out: " + card.string() + ": " + c.reason + "\n");
        EXPECT_TRUE(card_slot_loaded(0));
        EXPECT_FALSE(card_slot_loaded(1));
        EXPECT_EQ(fs::symlink_status(card).type(), kind);
        MemcardSummary s{};
        // Inspecting something that is no card is not an error: the call returns 0 and the summary
        // tells the cases apart through exists, left_out and valid.
        ASSERT_EQ(card_inspect_file(card.c_str(), &s), 0);
        EXPECT_EQ(s.exists, 1);
        EXPECT_EQ(s.left_out, 1);
        EXPECT_EQ(s.valid, 0);
        // Closes the slots before the next round deletes the directory under them.
        memcard_close();
    }
}

TEST_F(Memcard, DisabledSlotAndExplicitPath) {
    fs::create_directories(dir);
    const std::string own = (dir / "mine.mcd").string();
    // Each slot has a path and an on/off flag. Slot 1 gets its own file, which does not exist yet
    // and is created, and slot 2 is off. The struct holds a bare pointer here, so the string it
    // comes from must outlive it.
    const MemcardPaths paths{own.c_str(), 1, "", 0};
    memcard_open(dir.string().c_str(), &paths);
    EXPECT_TRUE(card_slot_loaded(0));
    EXPECT_FALSE(card_slot_loaded(1));
    EXPECT_TRUE(fs::exists(own));
    // The explicit path replaces the default name, so no card1.mcd may appear beside it, and a
    // slot that is off creates no file.
    EXPECT_FALSE(fs::exists(dir / "card1.mcd"));
    EXPECT_FALSE(fs::exists(dir / "card2.mcd"));
}

// A card that cannot be made says why, once, and its slot stays empty.
TEST_F(Memcard, ACardThatCannotBeCreatedSaysWhy) {
    fs::create_directories(dir);
    // A regular file used as a directory in the second case, which makes the system answer "Not a
    // directory".
    write_bytes(dir / "plain", {1});
    const struct {
        fs::path card;
        const char* reason;
    } cases[] = {
        {dir / "missing" / "card.mcd", ": cannot create a temporary file (No such file or directory)\n"},
        {dir / "plain" / "card.mcd", ": cannot create a temporary file (Not a directory)\n"},
    };
    // Unlike the default directory, the missing parent of an explicit card path is not created, so
    // the first case fails with "No such file or directory".
    for (const auto& c : cases) {
        const MemcardPaths paths{c.card.c_str(), 1, "", 0};
        testing::internal::CaptureStderr();
        memcard_open(dir.string().c_str(), &paths);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "kelvane: memory card " + c.card.string() + " could not be created" + c.reason);
        EXPECT_FALSE(card_slot_loaded(0)) << c.card;
    }
}

TEST_F(Memcard, ReadSequenceReturnsTheSectorChecksumAndG) {
    const std::vector<uint8_t> img = patterned();
    open_with_card1(img);
    const auto a = run(kSelectPort1, read_sequence(5));
    const std::vector<uint8_t> rx = rx_of(a);
    // The header in order: FF for the select byte, the FLAG byte 08, the card's 5A 5D, two zeros
    // while the address is sent, 5C 5D, then the sector number repeated as 00 05.
    EXPECT_EQ(std::vector<uint8_t>(rx.begin(), rx.begin() + 10),
              (std::vector<uint8_t>{0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x00, 0x5C, 0x5D, 0x00, 0x05}));
    // The checksum covers the repeated sector number as well as the data, so it starts from 0x00 ^
    // 0x05 and not from zero.
    uint8_t chk = 0x00 ^ 0x05;
    for (int i = 0; i < 128; ++i) {
        EXPECT_EQ(rx[10 + i], img[5 * 128 + i]) << i;
        chk ^= img[5 * 128 + i];
    }
    EXPECT_EQ(rx[138], chk);
    EXPECT_EQ(rx[139], 0x47);
    EXPECT_FALSE(a.back().ack) << "the last byte is not acknowledged";
    EXPECT_TRUE(a[138].ack);
    uint32_t count = 0;
    const CardTxnEntry* t = card_get_last_txn(&count);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->end_kind, kCardTxnSuccess);
    EXPECT_EQ(t->sector, 5);
    // The card is done after its last byte even though the port is still selected: nothing has
    // called ctrl(0) yet.
    EXPECT_FALSE(sio_card_busy());
}

TEST_F(Memcard, SectorsFrom1024ReadAsFFAndAreNeverWritten) {
    open_with_card1(patterned());
    // A card has 131072 / 128 = 1024 sectors, so 0x0400 is the first number past its end.
    const std::vector<uint8_t> rx = rx_of(run(kSelectPort1, read_sequence(0x0400)));
    EXPECT_TRUE(std::all_of(rx.begin() + 10, rx.begin() + 138, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(rx[139], 0xFF) << "no 'G' past the card";
    // Drops the select so that the following 0x81 starts a new command.
    ctrl(0);
    const std::vector<uint8_t> before = file_bytes(dir / "card1.mcd");
    const std::vector<uint8_t> data(128, 0x11);
    // The checksum is right here, so it is the sector number alone that makes the card refuse. The
    // final 0xFF is neither the success byte 0x47 nor the bad-checksum byte 0x4E.
    const std::vector<uint8_t> wrx = rx_of(run(kSelectPort1, write_sequence(0x0400, data, 0)));
    EXPECT_EQ(wrx.back(), 0xFF);
    EXPECT_EQ(file_bytes(dir / "card1.mcd"), before);
}

TEST_F(Memcard, WriteReachesTheFileBeforeTheStatusByteAndClearsFlag) {
    open_with_card1(patterned());
    std::vector<uint8_t> data(128);
    // Gives 128 different values, none equal to what the pattern holds at the same place at the
    // start of sector 0x42 (0xC0 against 0x42), so a stale or shifted sector shows up.
    for (int i = 0; i < 128; ++i) data[i] = uint8_t(0xC0 ^ i);
    const std::vector<uint8_t> seq = write_sequence(0x0042, data, 0);
    // The exchange is driven by hand instead of through run, because the file has to be looked at
    // just before the last byte.
    ctrl(kSelectPort1);
    std::vector<uint8_t> rx;
    // Sends 137 of the 138 bytes and holds back the one that fetches the status.
    for (size_t i = 0; i + 1 < seq.size(); ++i) rx.push_back(xchg(seq[i]).rx);
    const std::vector<uint8_t> on_disk = file_bytes(dir / "card1.mcd");
    EXPECT_TRUE(std::equal(data.begin(), data.end(), on_disk.begin() + 0x42 * 128))
        << "the file changed before the status byte was read";
    rx.push_back(xchg(seq.back()).rx);
    EXPECT_EQ(std::vector<uint8_t>(rx.begin(), rx.begin() + 7),
              (std::vector<uint8_t>{0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x00, 0x42}));
    // The last four replies answer the checksum byte and the three trailing zeros; 0x47 ('G')
    // reports success.
    EXPECT_EQ(std::vector<uint8_t>(rx.end() - 4, rx.end()), (std::vector<uint8_t>{0x00, 0x5C, 0x5D, 0x47}));
    ctrl(0);
    EXPECT_EQ(rx_of(run(kSelectPort1, {0x81, 'S'}))[1], 0x00) << "FLAG cleared by the completed write";
}

// A card the player made read-only is played but never rewritten, and the
// player is told once; a card that is a link is written at its target and
// stays a link.
TEST_F(Memcard, ReadOnlyAndLinkedCardsKeepWhatThePlayerSetUp) {
    fs::create_directories(dir / "elsewhere");
    const std::vector<uint8_t> img = patterned();
    write_bytes(dir / "card1.mcd", img);
    ::chmod((dir / "card1.mcd").c_str(), 0444);
    write_bytes(dir / "elsewhere" / "shared.mcd", img);
    fs::create_symlink(dir / "elsewhere" / "shared.mcd", dir / "card2.mcd");
    testing::internal::CaptureStderr();
    memcard_open(dir.string().c_str(), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    // Searches for the start of the line instead of comparing the whole output.
    EXPECT_NE(err.find("kelvane: memory card " + (dir / "card1.mcd").string() + " is read-only"), std::string::npos)
        << err;

    std::vector<uint8_t> data(128, 0x5A);
    for (uint16_t port : {kSelectPort1, kSelectPort2}) {
        const std::vector<uint8_t> seq = write_sequence(0x0042, data, 0);
        testing::internal::CaptureStderr();
        // The read-only card answers 0x47 like the writable one: the status says the card took the
        // sector, not that a file was updated.
        EXPECT_EQ(rx_of(run(port, seq)).back(), 0x47);
        ctrl(0);
        card_flush_all();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "said once, at start";
    }
    EXPECT_EQ(file_bytes(dir / "card1.mcd"), img) << "read-only card rewritten";
    // A file swapped in under the same name could have the right bytes but another mode, so the
    // mode is checked as well.
    EXPECT_EQ(fs::status(dir / "card1.mcd").permissions() & fs::perms::all, fs::perms(0444));
    EXPECT_TRUE(fs::is_symlink(dir / "card2.mcd")) << "the link was replaced";
    const std::vector<uint8_t> shared = file_bytes(dir / "elsewhere" / "shared.mcd");
    ASSERT_EQ(shared.size(), kCardBytes);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), shared.begin() + 0x42 * 128)) << "the target is stale";
    // The game still reads what it wrote in this session.
    const std::vector<uint8_t> rx = rx_of(run(kSelectPort1, read_sequence(0x0042)));
    // The write to the read-only card lives in memory for the session, and reply data starts at
    // index 10.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), rx.begin() + 10));
}

// A card that is a link is named by the link in every line, as the player
// named it, while the game's saves go to its target: a read-only target at
// the start, a write that fails later.
TEST_F(Memcard, ALinkedCardIsNamedByItsLinkInItsLines) {
    fs::create_directories(dir / "elsewhere");
    const std::vector<uint8_t> img = patterned();
    write_bytes(dir / "elsewhere" / "kept.mcd", img);
    ::chmod((dir / "elsewhere" / "kept.mcd").c_str(), 0444);
    fs::create_symlink(dir / "elsewhere" / "kept.mcd", dir / "card1.mcd");
    write_bytes(dir / "elsewhere" / "shared.mcd", img);
    fs::create_symlink(dir / "elsewhere" / "shared.mcd", dir / "card2.mcd");
    testing::internal::CaptureStderr();
    memcard_open(dir.string().c_str(), nullptr);
    // The exact comparison also shows that the writable linked card in slot 2 prints nothing at
    // the start.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kelvane: memory card " + (dir / "card1.mcd").string() +
                  " is read-only: the game can save to it, but nothing is kept\n");

    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the file-size limit raises SIGXFSZ, which by default kills the process. With the
    // signal ignored, the write fails with EFBIG instead and the card code can report it.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, so it can be raised again without privileges. 4096 bytes is
    // far below the 131072 of a card file, so no full image can be written.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStderr();
    const std::vector<uint8_t> data(128, 0x77);
    const std::vector<uint8_t> rx = rx_of(run(kSelectPort2, write_sequence(0x0070, data, 0)));
    const std::string err = testing::internal::GetCapturedStderr();
    // The limit and the signal handler belong to the whole process, so both are put back before
    // the checks and the later tests run.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rx.back(), 0x47) << "the card took the sector";
    EXPECT_EQ(err, "kelvane: memory card " + (dir / "card2.mcd").string() + " not written: cannot write (" +
                       std::strerror(EFBIG) + "); it is kept as it was\n");
    EXPECT_EQ(file_bytes(dir / "elsewhere" / "shared.mcd"), img);
    EXPECT_TRUE(fs::is_symlink(dir / "card2.mcd"));
}

TEST_F(Memcard, BadChecksumAnswersNAndLeavesTheCard) {
    open_with_card1(patterned());
    const std::vector<uint8_t> before = file_bytes(dir / "card1.mcd");
    const std::vector<uint8_t> data(128, 0x33);
    // The delta of 1 sends 0x51 where 0x50 is right, and the card answers 0x4E ('N').
    const std::vector<uint8_t> rx = rx_of(run(kSelectPort1, write_sequence(0x0050, data, 1)));
    EXPECT_EQ(rx.back(), 0x4E);
    EXPECT_EQ(file_bytes(dir / "card1.mcd"), before);
    uint8_t sector[128];
    // Checks the loaded card besides the file: sector 0x50 must still start with the pattern's
    // 0x50 and not with the rejected 0x33.
    ASSERT_EQ(card_read_sector(0, 0x50, sector), 0);
    EXPECT_EQ(sector[0], uint8_t(0x50));
    ctrl(0);
    EXPECT_EQ(rx_of(run(kSelectPort1, {0x81, 'S'}))[1], 0x00) << "FLAG clears whatever the status";
}

TEST_F(Memcard, IdentifyAndUnknownCommand) {
    open_with_card1(patterned());
    const auto id = run(kSelectPort1, {0x81, 'S', 0, 0, 0, 0, 0, 0});
    // After FLAG and 5A 5D come 04 00 and 00 80, the geometry with the high byte first: 0x0400 =
    // 1024 sectors of 0x0080 = 128 bytes.
    EXPECT_EQ(rx_of(id), (std::vector<uint8_t>{0xFF, 0x08, 0x5A, 0x5D, 0x04, 0x00, 0x00, 0x80}));
    EXPECT_FALSE(id.back().ack);
    ctrl(0);
    const auto a = run(kSelectPort1, {0x81, 'X', 0x00});
    // An unknown command gets FF where FLAG would be and no acknowledge, and the transaction is
    // logged as ended at once, without waiting for the deselect.
    EXPECT_EQ(rx_of(a), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
    EXPECT_FALSE(a[1].ack);
    uint32_t count = 0;
    EXPECT_EQ(card_get_last_txn(&count)->end_kind, kCardTxnAbortBadCmd);
}

// The bytes the card answers while it is selected count, its reply's last
// (unacknowledged) byte among them; a command it refuses ends the count,
// and the same bytes sent with the select line down count nothing.
TEST_F(Memcard, AnsweredBytesAreThoseTheSelectedCardTakesUp) {
    fs::create_directories(dir);
    write_bytes(dir / "card1.mcd", patterned());
    const std::string one = (dir / "card1.mcd").string();
    const MemcardPaths paths{one.c_str(), 1, "", 0};  // slot 2 switched off
    memcard_open(dir.string().c_str(), &paths);
    const struct {
        const char* what;
        uint16_t ctrl;
        std::vector<uint8_t> sent;
        uint64_t answered;
    } cases[] = {
        {"a sector read", kSelectPort1, read_sequence(5), 140},
        {"the identify command", kSelectPort1, {0x81, 'S', 0, 0, 0, 0, 0, 0}, 8},
        {"an unknown command", kSelectPort1, {0x81, 'X', 0x00}, 1},
        {"a read of slot 2, switched off", kSelectPort2, read_sequence(5), 0},
        {"a sector read with the select line down", 0x0001, read_sequence(5), 0},
    };
    for (const auto& c : cases) {
        // The counter is a running total that is not reset between cases, so each case compares
        // the difference.
        const uint64_t before = sio_answered_byte_count();
        run(c.ctrl, c.sent);
        EXPECT_EQ(sio_answered_byte_count() - before, c.answered) << c.what;
        ctrl(0);
    }
}

// Dropping the select in the middle of a read ends the transaction; the pad
// answers on the same port right after, and the card starts afresh.
TEST_F(Memcard, DeselectMidReadAbortsAndThePadAnswersNext) {
    const std::vector<uint8_t> img = patterned();
    open_with_card1(img);
    sio_set_pad_connected(0, 1);
    // Eleven bytes: the ten header bytes and one data byte, so the select drops with 127 data
    // bytes still to come.
    run(kSelectPort1, {0x81, 'R', 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_TRUE(sio_card_busy());
    ctrl(0);
    EXPECT_FALSE(sio_card_busy());
    uint32_t count = 0;
    const CardTxnEntry* t = card_get_last_txn(&count);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->end_kind, kCardTxnAbortOther);
    // Address 0x01 reaches the pad where 0x81 reaches the card. The answer 0x41 shows that the
    // aborted card no longer takes the port's bytes.
    EXPECT_EQ(rx_of(run(kSelectPort1, {0x01, 0x42})), (std::vector<uint8_t>{0xFF, 0x41}));
    ctrl(0);
    // The reply starts again from the first header byte, and FLAG is still 08 because no write has
    // completed since the card was opened.
    EXPECT_EQ(rx_of(run(kSelectPort1, {0x81, 'R', 0x00, 0x00})), (std::vector<uint8_t>{0xFF, 0x08, 0x5A, 0x5D}));
}

TEST_F(Memcard, InspectCountsUsedBlocks) {
    std::vector<uint8_t> img(kCardBytes);
    card_format_blank(img.data());
    // Byte 128 is the first byte of directory frame 1; 0x51 marks its block as in use. The frame's
    // checksum byte is not updated, and the summary still counts the card as valid.
    img[128] = 0x51;
    fs::create_directories(dir);
    write_bytes(dir / "x.mcd", img);
    MemcardSummary s{};
    ASSERT_EQ(card_inspect_file((dir / "x.mcd").string().c_str(), &s), 0);
    EXPECT_EQ(s.exists, 1);
    EXPECT_EQ(s.valid, 1);
    EXPECT_EQ(s.used_blocks, 1);
    // The card has 16 blocks of 8192 bytes, and the first holds the directory, which leaves 15 for
    // saves. used[0] therefore belongs to directory frame 1.
    EXPECT_EQ(s.total_blocks, 15u);
    EXPECT_EQ(s.used[0], 1);
    EXPECT_EQ(s.bytes_read, kCardBytes);
    // A missing file also returns 0. The summary is reused from the call before, so exists has to
    // be actively set back to 0.
    EXPECT_EQ(card_inspect_file((dir / "none.mcd").string().c_str(), &s), 0);
    EXPECT_EQ(s.exists, 0);
    write_bytes(dir / "short.mcd", std::vector<uint8_t>(100, 'M'));
    ASSERT_EQ(card_inspect_file((dir / "short.mcd").string().c_str(), &s), 0);
    EXPECT_EQ(s.exists, 1);
    EXPECT_EQ(s.valid, 0);
    EXPECT_EQ(card_inspect_file("x", nullptr), -1);
}

// A write that cannot complete (a file-size limit stands in for a full disk)
// leaves the old card file byte for byte and the slot dirty, and says once
// why (the sectors after it fail alike); the exit flush writes it once space
// is back.
TEST_F(Memcard, FailedWriteLeavesTheOldCardFileIntact) {
    open_with_card1(patterned());
    const std::vector<uint8_t> before = file_bytes(dir / "card1.mcd");
    const std::vector<uint8_t> data(128, 0x77);
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStderr();
    const std::vector<uint8_t> rx = rx_of(run(kSelectPort1, write_sequence(0x0070, data, 0)));
    ctrl(0);
    // A second sector under the same limit: its save fails for the same reason, and the exact
    // comparison of err below allows just one line for both.
    const std::vector<uint8_t> rx2 = rx_of(run(kSelectPort1, write_sequence(0x0071, data, 0)));
    const std::string err = testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rx.back(), 0x47) << "the card took the sector";
    EXPECT_EQ(rx2.back(), 0x47) << "the card took the sector";
    EXPECT_EQ(err, "kelvane: memory card " + (dir / "card1.mcd").string() + " not written: cannot write (" +
                       std::strerror(EFBIG) + "); it is kept as it was\n");
    EXPECT_EQ(file_bytes(dir / "card1.mcd"), before);
    // A failed save must also remove its temporary file. card2.mcd is expected because opening
    // created it.
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_TRUE(e.path().filename() == "card1.mcd" || e.path().filename() == "card2.mcd")
            << "temporary left behind: " << e.path();
    int dirty = 0;
    // Outputs the caller does not want may be null; only the dirty flag is asked for.
    card_get_status(0, nullptr, nullptr, nullptr, &dirty);
    EXPECT_EQ(dirty, 1);
    // The limit is lifted by now, so the flush can write the sector that was kept in memory while
    // the slot stayed dirty.
    card_flush_all();
    const std::vector<uint8_t> after = file_bytes(dir / "card1.mcd");
    EXPECT_TRUE(std::equal(data.begin(), data.end(), after.begin() + 0x70 * 128));
    card_get_status(0, nullptr, nullptr, nullptr, &dirty);
    EXPECT_EQ(dirty, 0);
    // A write that worked ends the run of failures: the next failure is
    // told again.
    std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStderr();
    // The port is still selected from the second write, so it is released before the next command.
    ctrl(0);
    (void)run(kSelectPort1, write_sequence(0x0072, data, 0));
    const std::string again = testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(again, "kelvane: memory card " + (dir / "card1.mcd").string() + " not written: cannot write (" +
                         std::strerror(EFBIG) + "); it is kept as it was\n");
}

TEST_F(Memcard, MakeDirsCreatesEveryLevel) {
    // The fixture directory does not exist yet, so four levels have to be made, and the doubled
    // slash at the end adds an empty name that must be tolerated.
    const std::string deep = (dir / "a" / "b" / "c").string() + "//";
    card_make_dirs(deep.c_str());
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
    card_make_dirs(deep.c_str());  // existing levels are fine
    // An empty path names no level to create; the call just has to return.
    card_make_dirs("");
}

}  // namespace
