// The overlay cache on disk: library names, range manifests, the scan and
// its preflight, and the folders and files it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "overlay/overlay_message.h"
#include "overlay_fixture.h"

using namespace overlay_test;

namespace {
std::string message() { return overlay_last_message(); }

// A file of the cache spoiled one way, and what its refusal says after the
// file's name.
struct SpoiledFile {
    // Label for SCOPED_TRACE, so a failure inside the loop tells which case it came from.
    std::string name;
    std::function<void(const fs::path&)> spoil;
    // Appended straight to the path, which is why each text opens with a colon. An empty reason
    // leaves only the path to be looked for.
    std::string reason;
};

// How a library or a manifest can be kept so that others could change it.
std::vector<SpoiledFile> kept_badly() {
    // Cases shared by the library and the range manifest tests, each of which adds its own. The
    // bytes of the file stay valid in both, so the way it is kept is the only ground for refusing
    // it.
    return {
        {"writable by others", [](const fs::path& f) { ::chmod(f.c_str(), 0666); }, ": writable by group or others"},
        {"symlinked",
         [](const fs::path& f) {
             // The link target is relative and so resolves in the same folder, and the content can
             // still be read through the old name. The name elsewhere.bin does not have the form
             // of a library name, so the moved file is not picked up by itself.
             fs::rename(f, f.parent_path() / "elsewhere.bin");
             fs::create_symlink("elsewhere.bin", f);
         },
         ": a symbolic link"},
    };
}
}  // namespace

// Covers the two-part and the three-part name, in either letter case. "0001000_000000003.so" has
// the right total length, 7 + 1 + 9 instead of 8 + 1 + 8 characters, so the place of the
// underscore must be checked and not just the length.
TEST(OverlayCacheNames, TwoFormsOfLibraryNameAreAccepted) {
    const struct {
        const char* name;
        bool ok;
        uint32_t base;
    } cases[] = {
        {"00010000_00000003.so", true, 0x10000},
        {"00010000_00000003_DEADBEEF.so", true, 0x10000},
        {"0001a000_0000000f_deadbeef.SO", true, 0x1A000},
        {"00010000-00000003.so", false, 0},
        {"0001000_000000003.so", false, 0},
        {"00010000_0000000G.so", false, 0},
        {"00010000_00000003.dll", false, 0},
        {"00010000_00000003_DEADBEEF_.so", false, 0},
    };
    for (const auto& c : cases) {
        uint32_t base = 0, second = 0;
        EXPECT_EQ(overlay_library_name_parse(c.name, &base, &second), c.ok) << c.name;
        // The base is compared for accepted names alone; what a refused name leaves in it is not
        // part of the contract tested here.
        if (c.ok) {
            EXPECT_EQ(base, c.base) << c.name;
        }
    }
    // A higher rank is preferred in the scan test's order too: 2 for a gcc folder, 1 for tcc in
    // either case, 0 for neither. "gccx" shows that a whole path component has to match, not its
    // beginning.
    EXPECT_EQ(overlay_flavour_rank("/c/GAME/gcc/linux-x64/x/1.so"), 2);
    EXPECT_EQ(overlay_flavour_rank("/c/GAME/TCC/linux-x64/x/1.so"), 1);
    EXPECT_EQ(overlay_flavour_rank("/c/gccx/1.so"), 0);
}

TEST(OverlayManifest, RecordsAndTheirLimits) {
    // The smallest manifest accepted here: one function with its checksum and one range of 0x40
    // bytes that holds its address. The cases below add to it or bend one field of it.
    const std::string good = "F 80010000 1234ABCD\nR 80010000 40\n";
    // Numbers are hexadecimal and limited by digit count: 080010000 is refused although its value
    // fits. Addresses are compared by their low 29 bits, so 80010000 and 00010000 are the same
    // function twice. The range at 801FFFF0 with length 20 ends at 80200010, 16 bytes beyond the 2
    // MB that end at 80200000.
    const struct {
        const char* name;
        // A std::string and not a char pointer, because the NUL case needs its explicit length of
        // 4 to carry the bytes after the zero.
        std::string text;
        bool ok;
    } cases[] = {
        {"one function", good, true},
        {"crlf and blanks", "  # comment\r\n\r\nF\t80010000 1\r\n R 80010000 40\r\nX anything\n", true},
        {"zero length", "F 80010000 1\nR 80010000 0\n", false},
        {"range before function ignored", "R 80020000 4\n" + good, true},
        {"trailing text", "F 80010000 1 x\nR 80010000 40\n", false},
        {"nine digits", "F 080010000 1\nR 80010000 40\n", false},
        {"no digits", "F\nR 80010000 40\n", false},
        {"same low 29 bits", good + "F 00010000 1\nR 80010000 40\n", false},
        {"address outside its ranges", "F 80010000 1\nR 80020000 40\n", false},
        {"two pair lines", "P 1\nP 2\n" + good, false},
        {"seventeen digit pair", "P 10000000000000000\n" + good, false},
        {"non-ASCII", good + "# caf\xc3\xa9\n", false},
        {"NUL byte", good + std::string("#\0x\n", 4), false},
        {"nothing", "# only a comment\n", false},
        {"range past RAM", "F 801FFFF0 1\nR 801FFFF0 20\n", false},
    };
    for (const auto& c : cases) {
        OverlayManifest m;
        EXPECT_EQ(overlay_manifest_parse(c.text, &m), c.ok) << c.name;
    }
    // Sixteen ranges for one function are the limit. The loop's last one starts at 80010F00, so
    // the seventeenth at 80011000 continues the pattern without overlap and can fail by its count
    // alone.
    std::string ranges = "F 80010000 1\n";
    for (int i = 0; i < 16; ++i) ranges += "R " + hex8(0x80010000u + 0x100u * i) + " 40\n";
    OverlayManifest m;
    EXPECT_TRUE(overlay_manifest_parse(ranges, &m));
    EXPECT_FALSE(overlay_manifest_parse(ranges + "R 80011000 40\n", &m));
    // The line is '#' plus 127 characters, 128 before the newline, which is the longest accepted.
    // One more '#' in front makes 129 and the whole manifest is refused, even though the line is a
    // comment.
    std::string line = "#" + std::string(127, 'x') + "\n";
    EXPECT_TRUE(overlay_manifest_parse(line + good, &m));
    EXPECT_FALSE(overlay_manifest_parse("#" + line + good, &m));

    // The same object has already been filled by the parses above, so finding exactly one entry
    // below also shows that a parse replaces the old content instead of adding to it.
    ASSERT_TRUE(overlay_manifest_parse("P abc\n" + good, &m));
    EXPECT_TRUE(m.has_pair);
    EXPECT_EQ(m.pair_id, 0xABCu);
    ASSERT_EQ(m.entries.size(), 1u);
    EXPECT_EQ(m.entries[0].address, 0x80010000u);
    EXPECT_EQ(m.entries[0].crc, 0x1234ABCDu);
    EXPECT_EQ(m.entries[0].range_length[0], 0x40u);
    // A physical address is kept in KSEG0 form.
    ASSERT_TRUE(overlay_manifest_parse("F 10000 1\nR 80010000 40\n", &m));
    EXPECT_EQ(m.entries[0].address, 0x80010000u);

    const char* prefix = "# kelvane overlay provenance ";
    // An unknown or repeated provenance line gives -1 but does not fail the parse. "hosted-v10"
    // guards against matching "hosted-v1" as a mere prefix.
    const struct {
        std::string lines;
        int kind;
    } kinds[] = {{"", 0},
                 {std::string(prefix) + "hosted-v1\n", 1},
                 {std::string(prefix) + "orphan-v1\n", 2},
                 {std::string(prefix) + "hosted-v2\n", -1},
                 {std::string(prefix) + "hosted-v10\n", -1},
                 {std::string(prefix) + "hosted-v1\n" + prefix + "hosted-v1\n", -1}};
    for (const auto& k : kinds) {
        ASSERT_TRUE(overlay_manifest_parse(k.lines + good, &m)) << k.lines;
        EXPECT_EQ(m.provenance, k.kind) << k.lines;
    }
}

// The first init runs without any library, so the libraries written afterwards can only be found
// by the rescan.
TEST(OverlayCacheScan, IndexesLibrariesOfBothFlavoursAndCreatesThePrivateRoot) {
    CacheDir cache("scan");
    fs::remove_all(cache.root);  // initialisation makes it
    const fs::path gcc = cache.flavour("gcc");
    cache.init();
    struct stat st {};
    ASSERT_EQ(::stat(cache.root.c_str(), &st), 0);
    // The mask keeps the nine permission bits. 0700 has to be asked for explicitly, since a folder
    // made with default modes under a usual umask would be open to others for reading.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((cache.root / "GAME" / "datashards").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(overlay_cache_entry_count(), 0);

    make_library(gcc / "00010000_00000001.so", {.funcs = {{0x80010000}, {0x80010010}}});
    make_library(cache.flavour("tcc") / "00020000_00000001_0000ABCD.so", {.funcs = {{0x80020000}}});
    // Neither the name nor the content is that of a library; the count of 2 below shows it is
    // passed over.
    write_text(gcc / "not_a_library.so", "x");
    overlay_rescan();
    ASSERT_EQ(overlay_cache_entry_count(), 2);
    // The gcc library comes first, ahead of the tcc one with rank 1.
    EXPECT_EQ(overlay_cache_entry_at(0)->rank, 2);
    EXPECT_EQ(overlay_cache_entry_at(0)->region_base, 0x10000u);
    EXPECT_EQ(overlay_cache_entry_at(0)->function_count, 2);
    EXPECT_EQ(overlay_cache_entry_at(0)->indexed_count, 2);
    EXPECT_EQ(overlay_cache_entry_at(1)->rank, 1);
    // One manifest entry per function: two from the gcc library and one from the tcc library.
    EXPECT_EQ(overlay_lazy_manifest_count(), 3);
    // Both folders passed the preflight and carry its marker now.
    EXPECT_TRUE(fs::exists(gcc / ".abi_00000015.ok"));
    // A rescan adds nothing twice.
    overlay_rescan();
    EXPECT_EQ(overlay_cache_entry_count(), 2);
}

// The marker's name carries the runtime ABI, 0x15. A library built with .abi = 20, which is 0x14,
// is therefore stale. Without the marker the preflight drops it from the index; with the marker it
// is indexed unseen.
TEST(OverlayCacheScan, PreflightDropsStaleLibrariesUnlessTheMarkerVouches) {
    CacheDir cache("preflight");
    const fs::path gcc = cache.flavour("gcc");
    make_library(gcc / "00010000_00000001.so", {.funcs = {{0x80010000}}});
    make_library(gcc / "00010000_00000002.so", {.funcs = {{0x80010010}}, .abi = 20});
    cache.init();
    EXPECT_EQ(overlay_cache_entry_count(), 1);
    EXPECT_EQ(message(), "abi preflight: rejected 1 stale DLL(s), kept 1 in " + gcc.string());
    // One rejected library is enough to withhold the marker, so the folder is examined again at
    // the next start. The rejected file itself stays on disk, as the next line checks.
    EXPECT_FALSE(fs::exists(gcc / ".abi_00000015.ok"));
    EXPECT_TRUE(fs::exists(gcc / "00010000_00000002.so"));

    CacheDir vouched("preflight_marker");
    const fs::path dir = vouched.flavour("gcc");
    make_library(dir / "00010000_00000002.so", {.funcs = {{0x80010010}}, .abi = 20});
    write_text(dir / ".abi_00000015.ok", "");
    vouched.init();
    EXPECT_EQ(overlay_cache_entry_count(), 1);
    // The loader still refuses it.
    EXPECT_EQ(overlay_load_library((dir / "00010000_00000002.so").string(), nullptr), 0);
}

TEST(OverlayCacheScan, ForeignHashFoldersAreNamedWhenNothingIsOwn) {
    CacheDir cache("mismatch");
    const fs::path own = cache.flavour("gcc");
    // A sibling of this build's own folder that differs in its last component, so it holds a good
    // library that this build must not index.
    const fs::path other = own.parent_path() / "cg10_00000000_gc99999999_f0";
    make_library(other / "00010000_00000001.so", {.funcs = {{0x80010000}}});
    cache.init();
    EXPECT_EQ(overlay_cache_entry_count(), 0);
    // The text is cut to the message buffer.
    const std::string expected = "*** OVERLAY CACHE HASH MISMATCH: this build reads " + own.parent_path().string() +
                                 "/" + own.filename().string() + " but shards exist under " + other.string() +
                                 ". The autocompile is writing";
    // The comparison ends at 255 characters. The expected text is spelled out only as far as
    // "writing", so it counts on the two folder paths being long enough to reach the cut.
    EXPECT_EQ(message(), expected.substr(0, 255));
}

// Folders and files anyone else could have changed are refused, with a
// warning, and their libraries stay interpreted.
TEST(OverlayCacheSafety, RefusesFoldersAndLibrariesOthersCouldChange) {
    struct Case {
        const char* name;
        // Gets the cache root, the flavour folder and the library, and spoils one of them or a
        // folder between.
        std::function<void(const fs::path& root, const fs::path& dir, const fs::path& lib)> spoil;
        bool indexed;  // the scan still finds it (the loader refuses)
    };
    const Case cases[] = {
        {"group-writable flavour folder", [](auto&, auto& dir, auto&) { ::chmod(dir.c_str(), 0770); }, false},
        {"world-writable game folder",
         [](auto& root, auto&, auto&) { ::chmod((root / "GAME").c_str(), 0777); }, false},
        {"group-writable cache root", [](auto& root, auto&, auto&) { ::chmod(root.c_str(), 0720); }, false},
        {"symlinked flavour folder",
         [](auto&, auto& dir, auto&) {
             fs::rename(dir, dir.string() + "_real");
             fs::create_directory_symlink(dir.filename().string() + "_real", dir);
         },
         false},
        {"group-writable library", [](auto&, auto&, auto& lib) { ::chmod(lib.c_str(), 0664); }, true},
        {"symlinked library",
         [](auto&, auto&, auto& lib) {
             fs::rename(lib, lib.parent_path() / "elsewhere.bin");
             fs::create_symlink("elsewhere.bin", lib);
         },
         true},
    };
    // Copied into a vector so that the cases needing root can be added. The vector must be
    // complete before the loop, which takes each case's index from its address.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Files and folders of another user (only root can make them here).
    if (::geteuid() == 0) {
        all.push_back({"foreign-owned library", [](auto&, auto&, auto& lib) { (void)::chown(lib.c_str(), 4321, 4321); },
                       true});
        all.push_back({"foreign-owned flavour folder",
                       [](auto&, auto& dir, auto&) { (void)::chown(dir.c_str(), 4321, 4321); }, false});
    }
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        CacheDir cache(std::string("refuse_") + std::to_string(&c - all.data()));
        const fs::path dir = cache.flavour("gcc");
        const fs::path lib = make_library(dir / "00010000_00000001.so", {.funcs = {{0x80010000}}, .resident = true});
        // With the marker in place the preflight is skipped. That is why a badly kept library is
        // still indexed here, while a badly kept folder hides everything in it.
        write_text(dir / ".abi_00000015.ok", "");
        // Sets every folder from the flavour folder up to and including the root to 0700, so that
        // the umask of the test run cannot add a second reason for refusal. It must come before
        // the spoiling, which it would otherwise undo.
        for (fs::path p = dir; p != cache.root.parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0700);
        c.spoil(cache.root, dir, lib);
        // Capturing starts just before init because the warnings are written during the scan.
        testing::internal::CaptureStderr();
        cache.init();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(has(err, "kelvane: WARNING: overlay cache: refusing ")) << err;
        EXPECT_EQ(overlay_cache_entry_count() > 0, c.indexed);
        EXPECT_EQ(overlay_candidate_count(), 0);
        // Asking for the library by path must fail as well, whether or not the scan indexed it.
        EXPECT_EQ(overlay_load_library(lib.string(), nullptr), 0);
        EXPECT_TRUE(has(message(), "refused ")) << message();
    }
}

// On a first scan (no marker yet) the preflight names every library it
// refuses for how it is kept, with the reason, besides its count.
TEST(OverlayCacheSafety, PreflightNamesTheLibrariesItRefuses) {
    // Unlike the test above, no marker is written, so the preflight runs and even a library
    // spoiled only by its own mode is left out of the index.
    std::vector<SpoiledFile> cases = kept_badly();
    if (::geteuid() == 0)
        cases.push_back({"foreign-owned", [](auto& lib) { (void)::chown(lib.c_str(), 4321, 4321); },
                         ": owned by another user (uid 4321)"});
    for (const SpoiledFile& c : cases) {
        SCOPED_TRACE(c.name);
        CacheDir cache("preflight_refuse_" + std::to_string(&c - cases.data()));
        const fs::path dir = cache.flavour("gcc");
        const fs::path lib = make_library(dir / "00010000_00000001.so", {.funcs = {{0x80010000}}});
        for (fs::path p = dir; p != cache.root.parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0700);
        c.spoil(lib);
        testing::internal::CaptureStderr();
        cache.init();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string line = "kelvane: WARNING: overlay cache: refusing " + lib.string() + c.reason + "\n";
        EXPECT_TRUE(has(err, line)) << err;
        // Finding the same position from both ends means the line occurs exactly once.
        EXPECT_EQ(err.find(line), err.rfind(line)) << "named once\n" << err;
        EXPECT_EQ(message(), "abi preflight: rejected 1 stale DLL(s), kept 0 in " + dir.string());
        EXPECT_EQ(overlay_cache_entry_count(), 0);
    }
}

// So does it name a library that cannot be loaded or has another ABI, in
// the loader's words.
TEST(OverlayCacheSafety, PreflightNamesTheLibrariesItCannotUse) {
    const struct {
        const char* name;
        // Each case has its own library description, as the ABI case is wrong from the moment it
        // is built and needs no spoiling.
        LibrarySpec spec;
        std::function<void(const fs::path&)> spoil;
        std::string words;  // '%' stands for the library's path
    } cases[] = {
        {"header overwritten", {.funcs = {{0x80010000}}},
         [](const fs::path& lib) {
             // Opening for both reading and writing keeps the rest of the file; writing alone
             // would truncate it. The 64 zero bytes cover the whole ELF64 header, including the
             // magic at its start.
             std::fstream f(lib, std::ios::in | std::ios::out | std::ios::binary);
             f.write(std::string(64, '\0').data(), 64);
         },
         "LoadLibrary(%) failed: %: not an x86-64 ELF shared object"},
        {"another ABI", {.funcs = {{0x80010000}}, .abi = 20}, nullptr,
         "ABI/flavor mismatch in %: dll=0x14 runtime=0x15 — rejecting without pathname deletion"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CacheDir cache(std::string("preflight_unusable_") + std::to_string(&c - cases));
        const fs::path dir = cache.flavour("gcc");
        const fs::path lib = make_library(dir / "00010000_00000001.so", c.spec);
        for (fs::path p = dir; p != cache.root.parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0700);
        // The ABI case has no spoil function, and calling an empty std::function would throw.
        if (c.spoil) c.spoil(lib);
        testing::internal::CaptureStderr();
        cache.init();
        const std::string err = testing::internal::GetCapturedStderr();
        std::string line = "kelvane: WARNING: overlay cache: " + c.words + "\n";
        // Replaces every '%', of which the first case has two. The library's path must not contain
        // a '%' itself, or the loop would keep finding it and never end.
        for (size_t at; (at = line.find('%')) != std::string::npos;) line.replace(at, 1, lib.string());
        EXPECT_TRUE(has(err, line)) << err;
        EXPECT_EQ(err.find(line), err.rfind(line)) << "named once\n" << err;
        EXPECT_EQ(message(), "abi preflight: rejected 1 stale DLL(s), kept 0 in " + dir.string());
        EXPECT_EQ(overlay_cache_entry_count(), 0);
    }
}

// A range manifest that cannot be used is named with the reason, once; its
// library stays interpreted.
TEST(OverlayCacheSafety, RangeManifestsThatCannotBeUsedAreNamed) {
    std::vector<SpoiledFile> cases = kept_badly();
    cases.insert(cases.end(), {
        {"FIFO",
         [](auto& r) {
             // The manifest has to go first, because mkfifo fails on an existing path. A reader
             // that simply opened the FIFO would block until a writer came, so this case also
             // shows that the file type is checked beforehand.
             fs::remove(r);
             ::mkfifo(r.c_str(), 0600);
         },
         ": not a regular file"},
        {"garbage", [](auto& r) { write_text(r, "F zz\n\x01\x02"); }, ": not a valid range manifest"},
        {"56 MB of zeros",
         [](auto& r) {
             // Shrinking to nothing drops the valid text, and growing again fills the file with
             // zero bytes, 58,720,256 of them.
             fs::resize_file(r, 0);
             fs::resize_file(r, 56ull << 20);
         },
         ": not a valid range manifest"},
        {"missing", [](auto& r) { fs::remove(r); }, ""},
    });
    for (const SpoiledFile& c : cases) {
        SCOPED_TRACE(c.name);
        CacheDir cache(std::string("ranges_") + std::to_string(&c - cases.data()));
        const fs::path dir = cache.flavour("gcc");
        const fs::path lib = make_library(dir / "00010000_00000001.so", {.funcs = {{0x80010000}}});
        const fs::path ranges = dir / "00010000_00000001.ranges";
        // make_library writes the manifest beside the library; without it the cases would spoil
        // nothing.
        ASSERT_TRUE(fs::exists(ranges));
        for (fs::path p = dir; p != cache.root.parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0700);
        c.spoil(ranges);
        testing::internal::CaptureStderr();
        cache.init();
        // The second scan meets the same bad manifest again, so the check below covers a warning
        // repeated by a rescan and not just one repeated within a scan.
        overlay_rescan();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string named = ranges.string() + c.reason;
        // No newline at the end, unlike in the library tests, because the "missing" case gives no
        // reason and the line goes on after the path.
        const std::string line = "kelvane: WARNING: overlay cache: refusing " + named;
        EXPECT_TRUE(has(err, line)) << err;
        EXPECT_EQ(err.find(line), err.rfind(line)) << "named once\n" << err;
        // rfind with position 0 can match only at the start, so this tests that the message begins
        // with these words.
        EXPECT_EQ(message().rfind("refused " + named, 0), 0u) << message();
        // The library itself is sound and stays indexed; only its manifest remains unread, and
        // that alone makes the load below fail.
        EXPECT_EQ(overlay_cache_entry_at(0)->manifest_read, 0);
        EXPECT_EQ(overlay_load_library(lib.string(), nullptr), 0);
    }
}

TEST(OverlayCacheSafety, LibrariesOutsideTheCacheAreNeverLoaded) {
    CacheDir cache("outside");
    const fs::path dir = cache.flavour("gcc");
    // A sound library with a proper name beside the cache root, so its location is the only reason
    // left to refuse it.
    const fs::path outside = make_library(cache.root.parent_path() / "stray" / "00010000_00000001.so",
                                          {.funcs = {{0x80010000}}});
    cache.init();
    EXPECT_EQ(overlay_load_library(outside.string(), nullptr), 0);
    EXPECT_TRUE(has(message(), "not inside the overlay cache")) << message();
    // Nor through ".." from inside.
    fs::create_directories(dir);
    // By its text this path begins inside the cache, but the five steps up lead to the stray
    // library, so comparing the leading part of the path would not be enough.
    EXPECT_EQ(overlay_load_library((dir / ".." / ".." / ".." / ".." / ".." / "stray" / "00010000_00000001.so").string(),
                                   nullptr),
              0);
    EXPECT_EQ(overlay_candidate_count(), 0);

    // A published path must resolve inside the cache too.
    const fs::path inside = make_library(dir / "00010000_00000002.so", {.funcs = {{0x80010000}}});
    std::string canonical;
    EXPECT_TRUE(overlay_publication_path_ok(inside.string(), &canonical));
    EXPECT_EQ(canonical, fs::canonical(inside).string());
    // The link lies inside the cache under a valid name while its target lies outside, so the
    // check has to follow links before it decides.
    fs::create_symlink(outside, dir / "00010000_00000003.so");
    EXPECT_FALSE(overlay_publication_path_ok((dir / "00010000_00000003.so").string(), &canonical));
    EXPECT_FALSE(overlay_publication_path_ok((dir / ".." / ".." / ".." / ".." / ".." / "stray" /
                                              "00010000_00000001.so").string(),
                                             &canonical));
    OverlayPublication* record = overlay_publication_open(inside.string());
    ASSERT_NE(record, nullptr);
    // The accepted library goes the whole way from path check to opening to registration, which
    // shows the refusals above are not simply refusing everything.
    EXPECT_EQ(overlay_register_published(record), 1) << message();
    // Relies on the two refused calls having left canonical as the first call set it, since the
    // loaded library is looked up by that resolved path.
    EXPECT_TRUE(overlay_library_loaded(canonical));
}
