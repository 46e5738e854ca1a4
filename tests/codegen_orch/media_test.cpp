// The BIOS and disc chosen for generation: the cfg files written into every
// folder a next start may read, the disc set of game.toml and the adoption
// of a retail BIOS image found near the project.
#include "fixture.h"

#include "config/setup_bios.h"
#include "host/services/hash.h"

namespace {

class Media : public CodegenTest {
protected:
    void SetUp() override {
        CodegenTest::SetUp();
        CodegenState& s = codegen_state();
        tree.mkdir("root");
        tree.mkdir("cwd");
        tree.mkdir("build");
        s.project_root = tree.str("root");
        s.build_dir = tree.str("build");
        s.exe_basename = "program";
        s.exe_path = tree.str("bin/program");
        cwd.emplace(tree.path() / "cwd");
    }
    void TearDown() override {
        cwd.reset();
        CodegenTest::TearDown();
    }
    // Contents of `name` in root, current, exe and build ("-" when absent).
    std::vector<std::string> four(const char* name) {
        std::vector<std::string> out;
        for (const char* dir : {"root", "cwd", "bin", "build"}) {
            const fs::path p = fs::path(dir) / name;
            out.push_back(tree.exists(p) ? tree.read(p) : "-");
        }
        return out;
    }
    std::optional<CwdGuard> cwd;
};

using Four = std::vector<std::string>;

TEST_F(Media, SelectionWritesEveryFolderAndEmptyBiosRemoves) {
    tree.write("root/bios/scph.bin", "");
    codegen_on_media_selected(nullptr, "/discs/game.cue", "bios/scph.bin");
    const std::string bios = tree.str("root/bios/scph.bin") + "\n";
    EXPECT_EQ(four("bios.cfg"), (Four{bios, bios, bios, bios}));
    EXPECT_EQ(four("disc.cfg"), (Four(4, "/discs/game.cue\n")));
    EXPECT_EQ(codegen_state().staged_bios, tree.str("root/bios/scph.bin"));

    // The built-in BIOS: bios.cfg goes from the program's folders and is
    // emptied (no choice) in the current one; the choice counts as made.
    codegen_on_media_selected(nullptr, "", "");
    EXPECT_EQ(four("bios.cfg"), (Four{"-", "", "-", "-"}));
    EXPECT_EQ(four("disc.cfg"), (Four(4, "/discs/game.cue\n")));
    EXPECT_EQ(codegen_state().bios_chosen, 1);
    EXPECT_EQ(codegen_state().staged_bios, "");

    // A null BIOS leaves the BIOS choice alone.
    codegen_state().bios_chosen = 0;
    codegen_on_media_selected(nullptr, "other.cue", nullptr);
    EXPECT_EQ(codegen_state().bios_chosen, 0);
    EXPECT_EQ(four("disc.cfg"), (Four(4, "other.cue\n")));
}

TEST_F(Media, DiscSetSelection) {
    const char* paths[] = {"d1.cue", nullptr, "d3.cue", "", "", "", "", "", "d9.cue"};
    codegen_select_disc_set(nullptr, paths, 9, "");
    EXPECT_EQ(codegen_state().selected_disc_count, 3);
    EXPECT_EQ(codegen_state().selected_discs[1], "");
    EXPECT_EQ(four("disc.cfg"), (Four(4, "d1.cue\n\nd3.cue\n\n\n\n\n\n")));

    // All empty: nothing written.
    fs::remove(tree.path() / "root/disc.cfg");
    const char* none[] = {"", nullptr};
    codegen_select_disc_set(nullptr, none, 2, "");
    EXPECT_EQ(codegen_state().selected_disc_count, 0);
    EXPECT_FALSE(tree.exists("root/disc.cfg"));
}

TEST_F(Media, DiscSetOfGameToml) {
    struct Case {
        const char* toml;
        std::vector<std::string> discs;
    } cases[] = {
        {"[game]\ndiscs = [\"a.cue\", # first\n   \"/abs/b.cue\" ]\n", {"a.cue", "/abs/b.cue"}},
        {"[game]\n  discs=[\"C:\\\\x.cue\",\"y.cue\"]\n", {"C:\\\\x.cue", "y.cue"}},
        {"[game]\ndiscs = [\"only.cue\"]\n", {}},
        {"[other]\ndiscs = [\"a.cue\", \"b.cue\"]\n", {}},
        {"[game]\n# discs = [\"a\", \"b\"]\nname = \"x\"\n[gamex]\ndiscs = [\"a\", \"b\"]\n", {}},
        {"[game]\ndiscs = [\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\"8\",\"9\"]\n",
         {"1", "2", "3", "4", "5", "6", "7", "8"}},
        {"[game]\ndiscs = [\"a.cue\", \"unterminated\n\"b.cue\"]\n", {"a.cue", "b.cue"}},
    };
    for (const Case& c : cases) {
        tree.write("root/game.toml", c.toml);
        codegen_state().config = tree.str("root/game.toml");
        disc_set_load();
        std::vector<std::string> got;
        for (int i = 0; i < codegen_state().disc_set_count; ++i) {
            const DiscSetEntry& e = codegen_state().disc_set[i];
            EXPECT_EQ(e.number, static_cast<uint64_t>(i + 1));
            EXPECT_EQ(e.label, nullptr);
            got.push_back(e.path);
        }
        std::vector<std::string> want;
        for (const std::string& d : c.discs)
            want.push_back(d[0] == '/' || (d.size() > 1 && d[1] == ':') ? d : tree.str("root/" + d));
        EXPECT_EQ(got, want) << c.toml;
    }
}

// A 512 KiB image whose CRC-32 is `crc`: the last four bytes are chosen
// by running the CRC backwards from the wanted value.
std::string bios_with_crc(uint32_t crc) {
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    std::string data(kBiosImageSize, '\x5A');
    uint32_t state = ~hash_crc32(data.data(), data.size() - 4);
    uint32_t s = ~crc;
    uint8_t idx[4];
    for (int i = 3; i >= 0; --i) {
        for (uint32_t k = 0; k < 256; ++k)
            if ((table[k] >> 24) == (s >> 24)) idx[i] = static_cast<uint8_t>(k);
        s = (s ^ table[idx[i]]) << 8;
    }
    for (int i = 0; i < 4; ++i) {
        const uint8_t b = static_cast<uint8_t>((state ^ idx[i]) & 0xFF);
        data[data.size() - 4 + i] = static_cast<char>(b);
        state = table[(state ^ b) & 0xFF] ^ (state >> 8);
    }
    return data;
}

TEST_F(Media, RetailBiosNearTheProjectIsAdopted) {
    const std::string retail = bios_with_crc(kSetupValidatedBiosCrc);
    ASSERT_EQ(hash_crc32(retail.data(), retail.size()), kSetupValidatedBiosCrc);
    // The wrong CRC under the right name is passed over.
    tree.write("root/bios/SCPH1001.BIN", bios_with_crc(0x12345678));
    tree.write("root/scph1001.bin", retail);
    char out[1100] = "";
    ASSERT_TRUE(bios_adopt_for_generate(out, sizeof out));
    EXPECT_EQ(std::string(out), tree.str("root/scph1001.bin"));
    EXPECT_EQ(codegen_state().staged_bios, tree.str("root/scph1001.bin"));
    const std::string line = tree.str("root/scph1001.bin") + "\n";
    EXPECT_EQ(four("bios.cfg"), (Four{line, line, line, "-"}));
}

TEST_F(Media, AdoptionStopsAtAnyPriorChoice) {
    tree.write("root/bios/SCPH1001.BIN", bios_with_crc(kSetupValidatedBiosCrc));
    char out[1100] = "x";
    // An empty bios.cfg in the current folder: the player chose the built-in BIOS.
    tree.write("cwd/bios.cfg", "");
    EXPECT_FALSE(bios_adopt_for_generate(out, sizeof out));
    EXPECT_STREQ(out, "");
    fs::remove(tree.path() / "cwd/bios.cfg");
    // A choice made in this run.
    codegen_state().bios_chosen = 1;
    EXPECT_FALSE(bios_adopt_for_generate(out, sizeof out));
    codegen_state().bios_chosen = 0;
    // A bios.cfg naming a file is used as it is.
    tree.write("other.bin", "");
    tree.write("bin/bios.cfg", tree.str("other.bin") + " \t\r\n");
    ASSERT_TRUE(bios_adopt_for_generate(out, sizeof out));
    EXPECT_EQ(std::string(out), tree.str("other.bin"));
    EXPECT_FALSE(tree.exists("root/bios.cfg"));
}

TEST_F(Media, RelaunchWritesBesideTheSuccessor) {
    tree.mkdir("next");
    tree.write("root/b.bin", "");
    codegen_state().staged_bios = "b.bin";
    relaunch_persist_media(tree.str("next/program").c_str(), "/d/game.cue");
    EXPECT_EQ(tree.read("next/disc.cfg"), "/d/game.cue\n");
    EXPECT_EQ(tree.read("cwd/disc.cfg"), "/d/game.cue\n");
    EXPECT_EQ(tree.read("root/disc.cfg"), "/d/game.cue\n");
    EXPECT_EQ(tree.read("next/bios.cfg"), tree.str("root/b.bin") + "\n");

    // The built-in BIOS chosen: bios.cfg removed from the program's three
    // places and emptied in the current folder, never removed there.
    tree.write("build/bios.cfg", "x\n");
    codegen_state().staged_bios.clear();
    codegen_state().bios_chosen = 1;
    relaunch_persist_media(tree.str("next/program").c_str(), "");
    for (const char* p : {"next/bios.cfg", "root/bios.cfg", "build/bios.cfg"}) EXPECT_FALSE(tree.exists(p)) << p;
    EXPECT_EQ(tree.read("cwd/bios.cfg"), "");
    EXPECT_EQ(tree.read("next/disc.cfg"), "/d/game.cue\n");
}

}  // namespace
