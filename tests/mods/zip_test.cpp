/*
 * Tests the ZIP reader, the extractor, the path normaliser and the whole-file reader, on archives
 * built in memory and files in temporary folders. Data takes two steps: zip_read_directory turns
 * archive bytes into a list of entries, and zip_extract_all takes the same bytes with that list
 * and writes a folder. Refusals of the first step are tested apart from those that show only in
 * the second, and some tests alter the list in between. Error texts are compared word for word or
 * by their start, so changing a message means changing these rows.
 */
#include "mods/mod_zip.h"
#include "mods_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Returns an empty string on success and the message on failure. It also checks that the error
// text is written exactly when the read fails. Pass entries to keep the list; otherwise it is
// dropped.
std::string read_directory_error(const std::vector<uint8_t>& zip, std::vector<ZipEntry>* entries = nullptr) {
    std::vector<ZipEntry> local;
    std::string error = "untouched";
    const bool ok = zip_read_directory(zip, entries ? entries : &local, &error);
    EXPECT_EQ(ok, error == "untouched");
    return ok ? "" : error;
}

// Offset of the first central-directory record (from the end record).
size_t central_offset(const std::vector<uint8_t>& zip) {
    // Works only for archives without a comment, where the 22-byte end record is the last thing in
    // the file. The directory offset is stored little-endian in its bytes 16 to 19.
    const size_t end = zip.size() - 22;
    return zip[end + 16] | zip[end + 17] << 8 | zip[end + 18] << 16 | size_t(zip[end + 19]) << 24;
}

// Writes low byte first, as ZIP fields are stored. Both at and at + 1 must lie inside the archive.
void patch16(std::vector<uint8_t>* zip, size_t at, uint16_t v) {
    (*zip)[at] = uint8_t(v);
    (*zip)[at + 1] = uint8_t(v >> 8);
}

TEST(ModZip, ReadsAndExtractsStoredDeflateAndDirectoryEntries) {
    ModTempDir tmp;
    const std::vector<uint8_t> text = bytes_of(std::string(5000, 'z') + "tail");
    // The third field is the method, 0 for stored and 8 for deflate. The payload given for empty.z
    // is a complete deflate stream, one final stored block of length 0, so an empty result must
    // still come from the inflater without an error.
    const std::vector<ZipSpec> specs = {
        {"manifest.toml", bytes_of("format_version = 1\n"), 0},
        {"data/", {}, 0},
        {"data\\big.bin", text, 8},
        {"empty.txt", {}, 0},
        ZipSpec("empty.z", {}, 8).set_payload({0x01, 0x00, 0x00, 0xFF, 0xFF}),
        {"x/../up.txt", bytes_of("up"), 8},
    };
    const std::vector<uint8_t> zip = build_zip(specs);
    std::vector<ZipEntry> entries;
    ASSERT_EQ(read_directory_error(zip, &entries), "");
    ASSERT_EQ(entries.size(), specs.size());
    EXPECT_EQ(entries[1].name, "data/");
    EXPECT_TRUE(entries[1].is_directory);
    EXPECT_EQ(entries[2].name, "data/big.bin");  // backslash turned into a slash
    EXPECT_FALSE(entries[2].is_directory);
    EXPECT_EQ(entries[2].method, 8);
    EXPECT_EQ(entries[2].uncompressed_size, text.size());
    // Holds because 5000 equal letters pack well, and shows that the reader reports the packed
    // size and not the 5004 bytes of the text.
    EXPECT_LT(entries[2].compressed_size, text.size());
    EXPECT_EQ(entries[2].crc32, hash_crc32(text.data(), text.size()));

    std::string error = "untouched";
    // Neither "stage" nor "deep" exists yet, so extraction has to create the missing parents as
    // well.
    ASSERT_TRUE(zip_extract_all(zip, entries, tmp.path() / "stage" / "deep", &error)) << error;
    EXPECT_EQ(error, "untouched");
    const fs::path out = tmp.path() / "stage" / "deep";
    EXPECT_EQ(tmp.read("stage/deep/manifest.toml"), "format_version = 1\n");
    EXPECT_EQ(bytes_of(tmp.read("stage/deep/data/big.bin")), text);
    EXPECT_TRUE(fs::is_directory(out / "data"));
    EXPECT_TRUE(fs::is_regular_file(out / "empty.txt"));
    EXPECT_EQ(fs::file_size(out / "empty.z"), 0u);
    // The name is joined in its normal form: x/../up.txt lands at up.txt.
    EXPECT_EQ(tmp.read("stage/deep/up.txt"), "up");
    EXPECT_FALSE(fs::exists(out / "x"));
}

TEST(ModZip, DirectoryRefusals) {
    const std::vector<uint8_t> one = build_zip({{"a.txt", bytes_of("a")}});
    std::vector<uint8_t> bad_signature = one;
    // Changes the first byte of the record's signature and leaves the rest of the archive intact.
    bad_signature[central_offset(one)] ^= 0xFF;
    std::vector<uint8_t> long_name = one;
    // Bytes 28 and 29 of a directory record hold the name length; 65535 reaches far past the end
    // of this small archive.
    patch16(&long_name, central_offset(one) + 28, 0xFFFF);
    std::vector<uint8_t> long_comment = one;
    // Bytes 32 and 33 hold the length of the file comment. Only the 22-byte end record follows
    // this single directory record, so 40 overshoots the file by 18 bytes.
    patch16(&long_comment, central_offset(one) + 32, 40);  // the file comment runs past the end record

    struct Row {
        const char* what;
        std::vector<uint8_t> zip;
        std::string error;
    };
    // The declared count is checked before the records are read: 4097 is refused by number even
    // though the archive holds no records, while 2 declared over one record fails at the missing
    // second. Sizes are judged as declared, without unpacking: 0x08000000 is 128 MiB, so two such
    // entries meet the 256 MiB limit exactly and one more byte is refused.
    const Row rows[] = {
        {"empty file", {}, "not a ZIP archive"},
        {"21 bytes", std::vector<uint8_t>(21, 0), "not a ZIP archive"},
        {"no end record", std::vector<uint8_t>(100, 0), "ZIP end record is missing"},
        {"4097 entries", build_zip({}, {"", 4097, {}}), "ZIP central directory is invalid: 4097 entries, more than 4096"},
        {"10000 entries", build_zip({}, {"", 10000, {}}), "ZIP central directory is invalid: 10000 entries, more than 4096"},
        {"ZIP64 entry count", build_zip({}, {"", 0xFFFF, {}}),
         "ZIP central directory is invalid: 65535 entries, more than 4096"},
        {"ZIP64 directory offset", build_zip({{"a", bytes_of("a")}}, {"", {}, 0xFFFFFFFF}),
         "ZIP central directory is invalid: it runs past the end of the file"},
        {"more records declared than present", build_zip({{"a", bytes_of("a")}}, {"", 2, {}}),
         "ZIP entry record is invalid"},
        {"record signature", bad_signature, "ZIP entry record is invalid"},
        {"encrypted", build_zip({ZipSpec("a", bytes_of("a")).set_flags(1)}), "encrypted ZIP entries are not supported"},
        {"method 12", build_zip({{"a", bytes_of("a"), 12}}), "ZIP compression method is not supported"},
        {"name past the end", long_name, "ZIP entry name is truncated"},
        {"comment past the end", long_comment, "ZIP entry name is truncated"},
        {"ZIP64 uncompressed size", build_zip({ZipSpec("a", bytes_of("a")).set_usize(0xFFFFFFFF)}),
         "expanded archive exceeds the size limit"},
        {"sizes adding up past the limit",
         build_zip({ZipSpec("a", bytes_of("a")).set_usize(0x08000000), ZipSpec("b", bytes_of("b")).set_usize(0x08000001)}),
         "expanded archive exceeds the size limit"},
    };
    for (const Row& r : rows) EXPECT_EQ(read_directory_error(r.zip), r.error) << r.what;

    // Exactly at the limits.
    EXPECT_EQ(read_directory_error(
                  build_zip({ZipSpec("a", bytes_of("a")).set_usize(0x08000000), ZipSpec("b", bytes_of("b")).set_usize(0x08000000)})),
              "");
    // 4096 is the highest count accepted. The names are numbered because repeated names would be
    // refused as duplicates.
    std::vector<ZipSpec> many(4096);
    for (size_t i = 0; i < many.size(); ++i) many[i].name = "f" + std::to_string(i);
    std::vector<ZipEntry> entries;
    EXPECT_EQ(read_directory_error(build_zip(many), &entries), "");
    EXPECT_EQ(entries.size(), 4096u);
}

TEST(ModZip, EndRecordSearchWindow) {
    const std::vector<uint8_t> end_only = build_zip({});
    // An archive with no entries is just the end record, and it is valid: success with an empty
    // list, not an error.
    ASSERT_EQ(end_only.size(), 22u);
    std::vector<ZipEntry> entries;
    EXPECT_EQ(read_directory_error(end_only, &entries), "");
    EXPECT_TRUE(entries.empty());

    const std::vector<ZipSpec> one = {{"a.txt", bytes_of("a")}};
    entries.clear();
    // 65535 is the longest comment a 16-bit length can describe, so the end record can start at
    // most 22 + 65535 bytes before the end of the file. One more comment byte puts it out of
    // reach.
    EXPECT_EQ(read_directory_error(build_zip(one, {std::string(65535, 'c'), {}, {}}), &entries), "");
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(read_directory_error(build_zip(one, {std::string(65536, 'c'), {}, {}})), "ZIP end record is missing");

    // An end record inside the comment is the later one and wins.
    std::vector<uint8_t> decoy = build_zip({});
    entries.clear();
    // The decoy declares no entries, so an empty list shows that it was used and that a.txt was
    // not looked at.
    EXPECT_EQ(read_directory_error(build_zip(one, {std::string(decoy.begin(), decoy.end()), {}, {}}), &entries), "");
    EXPECT_TRUE(entries.empty());
}

TEST(ModZip, UnsafeNamesAreRefusedWithTheConvertedName) {
    // A ".." inside a name may cancel an earlier folder but may not end the name or climb above
    // the top. One trailing slash marks a folder, two are refused. A letter with a colon counts as
    // a drive, so "C:evil" fails while "1:x" passes. Names may have 512 bytes. The literal "a\x01"
    // "b" is split because \x would otherwise take the b as another hex digit.
    struct Row {
        std::string name;
        bool safe;
    } rows[] = {
        {"..\\evil.txt", false}, {"../evil.txt", false},   {"C:evil", false},   {"c:\\evil", false},
        {"/evil", false},        {"\\evil", false},        {"a/..", false},     {"a/.", false},
        {"a/b/..", false},       {"a/../..", false},       {"data//", false},   {".", false},
        {"", false},             {std::string("a\0b", 3), false}, {"a\x01" "b", false}, {"a\x7f", false},
        {std::string(513, 'n'), false},
        {"a/../b.txt", true},    {"./a", true},            {"a//b", true},      {"data/", true},
        {"C", true},             {"1:x", true},            {std::string(512, 'n'), true},
    };
    for (const Row& r : rows) {
        // The reader turns backslashes into slashes before it judges the name, so the message
        // shows "../evil.txt" for "..\evil.txt". The expected text needs the same change.
        std::string shown = r.name;
        for (char& c : shown) {
            if (c == '\\') c = '/';
        }
        EXPECT_EQ(read_directory_error(build_zip({{r.name, bytes_of("x")}})), r.safe ? "" : "unsafe ZIP path: " + shown)
            << r.name;
    }
}

// The two functions must agree on what is allowed. In "x/y/../../z" the two ".." remove y and then
// x, leaving "z"; in "x/../../a" the second one has nothing left to remove and the path is
// refused. Unlike the directory reader, which accepts "data/", this rule refuses a trailing slash.
TEST(ModZip, PathRuleAndNormalForm) {
    struct Row {
        std::string path;
        const char* normal;  // nullptr when refused
    } rows[] = {
        {"a/../b", "b"},     {"./a", "a"},         {"a\\b", "a/b"},      {"a//b/./c", "a/b/c"}, {"x/y/../../z", "z"},
        {"../a", nullptr},   {"a/..", nullptr},    {"a/.", nullptr},     {"a/b/", nullptr},     {"a/b/..", nullptr},
        {"x/../../a", nullptr}, {"", nullptr},     {"/a", nullptr},      {"Z:a", nullptr},      {"a\tb", nullptr},
    };
    for (const Row& r : rows) {
        std::string normal = "untouched";
        EXPECT_EQ(mod_normalise_relative_path(r.path, &normal), r.normal != nullptr) << r.path;
        EXPECT_EQ(mod_path_is_safe(r.path), r.normal != nullptr) << r.path;
        // The normal form is compared only for accepted paths; what a refusal leaves in it is not
        // fixed here.
        if (r.normal) {
            EXPECT_EQ(normal, r.normal) << r.path;
        }
    }
}

// The directory must read without error, so a message returned here comes from the extraction
// step. An empty string means success.
std::string extract_error(const std::vector<uint8_t>& zip, const fs::path& dest) {
    std::vector<ZipEntry> entries;
    std::string error = "untouched";
    EXPECT_TRUE(zip_read_directory(zip, &entries, &error)) << error;
    if (zip_extract_all(zip, entries, dest, &error)) return "";
    return error;
}

TEST(ModZip, ExtractionRefusals) {
    ModTempDir tmp;
    const std::vector<uint8_t> data = bytes_of("payload bytes, payload bytes, payload bytes");
    const std::vector<uint8_t> packed = zlib_deflate_raw(data);
    std::vector<uint8_t> flipped = build_zip({{"f.txt", data}});
    // The local header takes 30 bytes and the name "f.txt" 5, so index 38 is the fourth data byte.
    // The flip turns the 'l' of "payload" into 'L': the size stays right and only the checksum can
    // notice.
    flipped[30 + 5 + 3] ^= 0x20;  // a byte of the stored data
    std::vector<uint8_t> bad_local = build_zip({{"f.txt", data}});
    // Damages the signature of the local header only. The central directory still reads well, so
    // the fault shows first at extraction.
    bad_local[0] = 'X';
    // A plain file that is later used as a parent folder, to make creating the destination fail.
    tmp.write("blocker", "a file where a folder should be");

    struct Row {
        const char* what;
        std::vector<uint8_t> zip;
        std::string error;
    };
    // The declared size must match the inflated size in both directions: the data has 43 bytes,
    // and claiming 44 or 42 fails alike. The row with the payload past the end sets both sizes to
    // the same value, because a stored entry with unequal sizes would be refused for that reason
    // instead.
    const Row rows[] = {
        {"stored sizes differ", build_zip({ZipSpec("s.txt", data).set_usize(uint32_t(data.size() - 1))}),
         "stored ZIP entry has inconsistent size"},
        {"flipped stored byte", flipped, "ZIP entry checksum failed: f.txt"},
        {"flipped CRC", build_zip({ZipSpec("c.txt", data, 8).set_crc(0x12345678u)}), "ZIP entry checksum failed: c.txt"},
        {"deflate one byte short", build_zip({ZipSpec("d.bin", data, 8).set_usize(uint32_t(data.size() + 1))}),
         "cannot inflate ZIP entry: d.bin"},
        {"deflate one byte over", build_zip({ZipSpec("d.bin", data, 8).set_usize(uint32_t(data.size() - 1))}),
         "cannot inflate ZIP entry: d.bin"},
        {"deflate stream garbage", build_zip({ZipSpec("g.bin", data, 8).set_payload(std::vector<uint8_t>(8, 0xFF))}),
         "cannot inflate ZIP entry: g.bin"},
        {"payload past the end", build_zip({ZipSpec("p.txt", data).set_csize(0x100000).set_usize(0x100000)}),
         "ZIP entry payload is invalid"},
        {"ZIP64 local offset", build_zip({ZipSpec("l.txt", data).set_local(0xFFFFFFFFu)}),
         "ZIP local entry is invalid"},
        {"local signature", bad_local, "ZIP local entry is invalid"},
    };
    // Gives each row its own destination, so one row cannot disturb the next, and later tells how
    // many names to look for.
    int n = 0;
    for (const Row& r : rows) {
        EXPECT_EQ(extract_error(r.zip, tmp.path() / ("out" + std::to_string(n++))), r.error) << r.what;
    }

    const std::vector<uint8_t> ok = build_zip({{"f.txt", data}});
    // Only the start of the message is compared, since the remainder depends on the path and the
    // system. rfind with position 0 looks at the start alone.
    EXPECT_EQ(extract_error(ok, tmp.path() / "blocker" / "stage").rfind("cannot create staging directory: ", 0), 0u);
    // A failed extraction leaves nothing at all behind, beside it neither.
    for (int i = 0; i < n; ++i) EXPECT_FALSE(fs::exists(tmp.path() / ("out" + std::to_string(i))));
    // Counting what is in the folder also catches leftovers under names the loop above does not
    // know.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);  // the blocker
}

// Entries that would land on one name, or a file that another entry needs
// as its folder, are refused before anything is written, so the result
// never depends on their order.
TEST(ModZip, ClashingNamesAreRefusedUpFront) {
    const std::vector<uint8_t> d = bytes_of("data");
    struct Row {
        const char* what;
        std::vector<ZipSpec> specs;
        std::string error;
    };
    // Names are compared in normal form: "a\x\..\b.txt" becomes a/b.txt and so clashes with the
    // first entry, but the message shows it with only the slashes converted. An entry such as
    // a/b/c.txt makes a/b a folder even without an entry for it, so a later file a/b is refused.
    const Row rows[] = {
        {"same name twice", {{"dup.txt", bytes_of("first")}, {"dup.txt", bytes_of("second"), 8}},
         "duplicate ZIP entry: dup.txt"},
        {"same name in two spellings", {{"a/b.txt", d}, {"a\\x\\..\\b.txt", d}}, "duplicate ZIP entry: a/x/../b.txt"},
        {"folder twice", {{"d/", {}}, {"d/", {}}}, "duplicate ZIP entry: d/"},
        {"file and folder of one name", {{"d/", {}}, {"d", d}}, "duplicate ZIP entry: d"},
        {"entry under a file", {{"f.txt", d}, {"f.txt/x.txt", d}}, "ZIP entry is both a file and a folder: f.txt"},
        {"folder under a file", {{"f.txt", d}, {"f.txt/sub/", {}}}, "ZIP entry is both a file and a folder: f.txt"},
        {"file after an entry under it", {{"a/b/c.txt", d}, {"a/b", d}}, "ZIP entry is both a file and a folder: a/b"},
    };
    for (const Row& r : rows) EXPECT_EQ(read_directory_error(build_zip(r.specs)), r.error) << r.what;
    // Folders and their contents may nest. "ab" only shares its first letter with "a/", so a test
    // by bare text prefix would refuse it wrongly.
    EXPECT_EQ(read_directory_error(build_zip({{"a/", {}}, {"a/b/", {}}, {"a/b/c", d}, {"ab", d}})), "");
}

// Hand-made entry lists that the reader would refuse still cannot leave a
// partial extraction: the folder appears only when whole.
TEST(ModZip, FailedExtractionLeavesNoFolder) {
    ModTempDir tmp;
    const std::vector<uint8_t> d = bytes_of("data");
    const std::vector<uint8_t> zip = build_zip({{"f.txt", d}, {"g.txt", d}});
    std::vector<ZipEntry> entries;
    ASSERT_TRUE(zip_read_directory(zip, &entries, nullptr));
    // Renaming the second entry after the read places it under f.txt, which is a file, so its
    // parent folder cannot be created.
    entries[1].name = "f.txt/x.txt";
    std::string error;
    EXPECT_FALSE(zip_extract_all(zip, entries, tmp.path() / "o", &error));
    EXPECT_EQ(error.rfind("cannot create archive parent directory: ", 0), 0u) << error;
    // An empty folder shows that neither the destination nor a working folder beside it was left
    // behind.
    EXPECT_TRUE(fs::is_empty(tmp.path()));

    // An existing destination, even an empty folder, is never replaced.
    fs::create_directories(tmp.path() / "o");
    // The assignment yields entries itself, so the altered names are cleared before the list is
    // filled again.
    ASSERT_TRUE(zip_read_directory(zip, &(entries = {}), nullptr));
    EXPECT_FALSE(zip_extract_all(zip, entries, tmp.path() / "o", &error));
    // This message differs from the earlier one: the entries are good again, and it is putting the
    // finished folder in place that fails.
    EXPECT_EQ(error.rfind("cannot publish extracted archive: ", 0), 0u) << error;
    EXPECT_TRUE(fs::is_empty(tmp.path() / "o"));
    // The one item left is the folder "o" made by the test, so the working copy was removed after
    // the failure.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

// The extractor must check names itself and not rely on the reader having done so, since a caller
// can change the list. In "a/../../escape.txt" the first ".." cancels a and the second would leave
// the destination.
TEST(ModZip, HandMadeEntriesCannotEscapeTheDestination) {
    ModTempDir tmp;
    const std::vector<uint8_t> data = bytes_of("x");
    const std::vector<uint8_t> zip = build_zip({{"ok.txt", data}});
    std::vector<ZipEntry> entries;
    ASSERT_TRUE(zip_read_directory(zip, &entries, nullptr));
    for (const char* name : {"../escape.txt", "/tmp/escape.txt", "a/../../escape.txt"}) {
        std::vector<ZipEntry> forged = entries;
        forged[0].name = name;
        std::string error;
        EXPECT_FALSE(zip_extract_all(zip, forged, tmp.path() / "stage", &error)) << name;
        EXPECT_EQ(error, std::string("unsafe ZIP path: ") + name);
    }
    // This is where "../escape.txt" would land, one level above "stage".
    EXPECT_FALSE(fs::exists(tmp.path() / "escape.txt"));
}

TEST(ModZip, WholeFileReadCapAndMessages) {
    ModTempDir tmp;
    const fs::path big = tmp.path() / "big.zip";
    // Creates the file or cuts it to the given size. The ASSERT lines return from this lambda
    // only, so after a failure the test itself goes on.
    auto sized = [&](uint64_t size) {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: no disk used
        ::close(fd);
    };
    std::vector<uint8_t> bytes;
    std::string error = "untouched";
    // One byte over the cap is refused with nothing read, while a file of exactly the cap is read
    // in full.
    sized(MOD_FILE_MAX_BYTES + 1);
    EXPECT_FALSE(mod_read_file_bytes(big, &bytes, &error));
    EXPECT_EQ(error, "archive is too large");
    EXPECT_TRUE(bytes.empty());
    sized(MOD_FILE_MAX_BYTES);
    error = "untouched";
    EXPECT_TRUE(mod_read_file_bytes(big, &bytes, &error));
    EXPECT_EQ(bytes.size(), MOD_FILE_MAX_BYTES);
    EXPECT_EQ(error, "untouched");
    // Old contents are put in first, so the empty file must clear the vector and not merely add
    // nothing to it.
    bytes = {1, 2, 3};
    sized(0);
    EXPECT_TRUE(mod_read_file_bytes(big, &bytes, &error));
    EXPECT_TRUE(bytes.empty());

    // What cannot be opened is named once with the reason; a pipe is refused
    // without waiting for a writer.
    const fs::path fifo = tmp.path() / "pipe.zip", zero = tmp.path() / "zero.zip", dangling = tmp.path() / "gone.zip";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Links are followed: this one is judged by the device it points to, and the dangling one
    // gives the same reason as a missing file.
    fs::create_symlink("/dev/zero", zero);
    fs::create_symlink("nowhere.zip", dangling);
    const struct {
        fs::path path;
        std::string reason;
    } refused[] = {
        {tmp.path() / "missing.zip", "No such file or directory"},
        {dangling, "No such file or directory"},
        {tmp.path(), "not a regular file (a directory)"},
        {fifo, "not a regular file (a pipe (FIFO))"},
        {zero, "not a regular file (a character device)"},
    };
    for (const auto& r : refused) {
        EXPECT_FALSE(mod_read_file_bytes(r.path, &bytes, &error));
        // The message names the path as it was passed in, so for a link it shows the link and not
        // its target.
        EXPECT_EQ(error, "cannot open " + r.path.string() + ": " + r.reason);
    }
}

}  // namespace
