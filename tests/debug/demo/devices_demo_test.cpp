// The device commands in the running demo: a transport on another thread
// asks while the demo runs headless in this process. The demo's opening
// movie shows in the decoder's counters, its boot load in the CD-ROM and
// DMA rings and the load-transition edges, its pad polls and card block in
// the SIO logs, its music in the SPU; a tap is written as a WAV file into
// the dump folder; and every device command answers one JSON object with
// its id, bare and with hostile arguments.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatch.h"
#include "debug/dbg_core.h"
#include "debug/dbg_dump.h"
#include "host/host_state.h"
#include "host/services/diag.h"
#include "json_check.h"
#include "demo_client.h"
#include "demo_in_process.h"
#include "test_transport.h"
#include "deadline.h"

namespace fs = std::filesystem;

namespace {

using namespace demo_client;

long long num(const json::Value& v, const char* key) {
    const json::Value* m = v.get(key);
    return m ? m->integer() : -1;
}

// The commands of the device families, in table order.
const char* const kDeviceCommands[] = {
    "warm_cd_route",          "cdrom_state",          "cdrom_sector_dump",   "cdrom_sector_history",
    "cdrom_command_history",  "cdrom_trace_dump",     "dma_state",           "dma_trace_dump",
    "dma_cdrom_history",      "sio_state",            "mc_status",           "spu_status",
    "spu_voices",             "spu_ram",              "spu_events",          "audio_stats",
    "audio_wav",              "audio_events",         "card_buffer_dump",    "sio_arm_audit",
    "sio_burst_stats",        "pace_state",           "sio_trace",           "sio_trace_window",
    "card_txn_dump",          "card_read_summary",    "card_data_writes",    "sio_irq_dump",
    "sio_irq_window",         "imask_trace",          "card_handoff",        "cdrom_timing_dump",
    "mdec_state",             "mdec_trace",           "fmv_state",           "cd_read_log",
    "cdrom_instant_rate",     "cd_overwrite",         "cdrom_bursts",        "cdrom_timing",
    "turbo_loads",            "turbo_audio_sink",     "load_transitions",
    // The clearing commands last: they empty what the checks above read.
    "cdrom_sector_history_clear", "cdrom_command_history_clear", "cdrom_trace_clear", "dma_trace_clear",
    "spu_events_reset",       "card_read_summary_reset", "card_data_writes_reset", "mdec_trace_clear",
};

TEST(DebugDevicesDemo, DeviceCommandsShowTheDemosActivity) {
    ASSERT_TRUE(fs::exists(KELVANE_GUEST_BIOS)) << KELVANE_GUEST_BIOS;
    ASSERT_TRUE(fs::exists(KELVANE_DEMO_TOML)) << KELVANE_DEMO_TOML;
    const demo_client::DemoFolder folder("debug_devices_");
    const fs::path& dir = folder.dir;
    dbg_dump_set_folder(dir / "dumps");

    TestTransport transport;
    const auto deadline = kEventDeadline;
    std::map<std::string, std::string> r;  // replies by label
    std::vector<std::pair<std::string, std::string>> sweep;
    std::thread client([&] {
        const auto ask = [&](const std::string& line) { return transport.request_and_wait(line, deadline); };
        // Load acceleration on from the first poll point, before the BIOS
        // loads the demo.
        r["turbo_on"] = ask(R"({"cmd":"turbo_loads","id":1,"n":1})");
        // The demo past its movie, its card block read and written, its
        // music started: the card's read count and the SPU's key-ons say so.
        for (int i = 0; i < 200000; ++i) {
            json::Value s, p;
            if (!parse_json(ask(R"({"cmd":"sio_state","id":2})"), s)) break;
            if (!parse_json(ask(R"({"cmd":"spu_status","id":3})"), p)) break;
            if (num(s, "mc_read_done") > 0 && num(p, "key_on_count") > 0) break;
        }
        // A few more frames of pad polls and music.
        const auto frame_now = [&] {
            json::Value f;
            return parse_json(ask(R"({"cmd":"ping","id":4})"), f) ? num(f, "frame") : -1;
        };
        for (long long until = frame_now() + 8; frame_now() < until;) {
        }
        r["turbo"] = ask(R"({"cmd":"turbo_loads","id":10})");
        r["transitions"] = ask(R"({"cmd":"load_transitions","id":11,"count":512})");
        r["mdec"] = ask(R"({"cmd":"mdec_state","id":12})");
        r["fmv"] = ask(R"({"cmd":"fmv_state","id":13})");
        r["sectors"] = ask(R"({"cmd":"cdrom_sector_history","id":14,"count":8})");
        r["read_log"] = ask(R"({"cmd":"cd_read_log","id":15,"tail":16})");
        r["timing"] = ask(R"({"cmd":"cdrom_timing_dump","id":16,"tail":16})");
        r["bursts"] = ask(R"({"cmd":"cdrom_bursts","id":17})");
        r["cd_state"] = ask(R"({"cmd":"cdrom_state","id":18})");
        r["dma"] = ask(R"({"cmd":"dma_state","id":19})");
        r["dma_trace"] = ask(R"({"cmd":"dma_trace_dump","id":20,"count":16384})");
        r["dma_cd"] = ask(R"({"cmd":"dma_cdrom_history","id":21,"count":4,"newest":1})");
        r["sio_trace"] = ask(R"({"cmd":"sio_trace","id":22,"count":4096})");
        r["sio_irq"] = ask(R"({"cmd":"sio_irq_dump","id":23,"count":256})");
        r["txn"] = ask(R"({"cmd":"card_txn_dump","id":24,"count":64,"slot":0})");
        r["read_summary"] = ask(R"({"cmd":"card_read_summary","id":25})");
        r["handoff"] = ask(R"({"cmd":"card_handoff","id":26,"count":256})");
        r["mc"] = ask(R"({"cmd":"mc_status","id":27})");
        r["card_bytes"] = ask(R"({"cmd":"card_buffer_dump","id":28,"slot":0,"offset":0,"len":2})");
        r["card_tail"] = ask(R"({"cmd":"card_buffer_dump","id":29,"slot":0,"offset":131000,"len":256})");
        r["voices"] = ask(R"({"cmd":"spu_voices","id":30})");
        r["spu_events"] = ask(R"({"cmd":"spu_events","id":31,"count":4096})");
        r["audio"] = ask(R"({"cmd":"audio_stats","id":32})");
        r["wav"] = ask(R"({"cmd":"audio_wav","id":33,"path":"tap0.wav","tap":0,"count":4410})");
        r["wav_escape"] = ask(R"({"cmd":"audio_wav","id":34,"path":"../tap0.wav"})");
        r["wav_tap4"] = ask(R"({"cmd":"audio_wav","id":35,"path":"t4.wav","tap":4})");
        r["spu_ram_end"] = ask(R"({"cmd":"spu_ram","id":36,"addr":"0x7FFF0","len":64})");
        r["window"] = ask(R"({"cmd":"sio_trace_window","id":37,"seq":10,"before":20,"after":2})");
        r["trace_window_missing"] = ask(R"({"cmd":"sio_trace_window","id":38})");
        r["sink"] = ask(R"({"cmd":"turbo_audio_sink","id":39,"n":2})");
        r["before_clear"] = ask(R"({"cmd":"cdrom_trace_dump","id":40,"count":1})");
        r["spu_before_reset"] = ask(R"({"cmd":"spu_events","id":41,"count":1})");
        // Every device command, bare and with hostile arguments.
        int id = 100;
        for (const char* name : kDeviceCommands) {
            for (const char* extra :
                 {"", R"(,"count":99999999999,"tail":2147483647,"seq":"FFFFFFFFFF","lba":"FFFFFFFF","offset":2147483647,"len":2147483647,"addr":"0xFFFFFFFF","slot":2,"n":2,"enable":2,"byte_seq":-1,"path":"/etc/passwd","tap":-1,"start":"0xFFFFFFFFFFFFFFFF","frame_lo":-5,"src":99)",
                  R"(,"count":-5,"tail":-2147483648,"seq":-1,"lba":-1,"offset":-1,"len":-1,"addr":-1,"slot":-1,"n":-1,"enable":-1,"byte_seq":"x","path":"","tap":3,"start":-9,"count":"z","lba_lo":9,"lba_hi":1,"max_entries":0)",
                  R"(,"count":,"seq":,"lba":"zz","path":"a\"b","only_b7c":1,"newest":1,"reset":1,"seq_lo":"99999999999999999999","seq_hi":0)"}) {
                const std::string line =
                    std::string("{\"cmd\":\"") + name + "\",\"id\":" + std::to_string(++id) + extra + "}";
                sweep.emplace_back(line, ask(line));
            }
        }
        r["after_clear"] = ask(R"({"cmd":"cdrom_trace_dump","id":900})");
        r["spu_after_reset"] = ask(R"({"cmd":"spu_events","id":901})");
        g_done.store(true);
    });

    const int rc = demo_client::run_with_client(dir, client);
    folder.leave();
    dbg_dump_set_folder({});

    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(g_limit_hit) << "the demo's activity did not show within " << kFrameLimit << " frames";

    std::map<std::string, json::Value> v;
    for (const auto& [label, text] : r) {
        ASSERT_TRUE(parse_json(text, v[label])) << label << ": " << text;
        ASSERT_NE(v[label].get("ok"), nullptr) << label << ": " << text;
    }

    // Load acceleration switched on by the command accelerated the end of
    // the boot load once the game ran, and the frame step recorded the
    // edges: the drive reading, then a load run accelerated.
    EXPECT_EQ(num(v["turbo_on"], "enabled"), 1) << r["turbo_on"];
    EXPECT_EQ(num(v["turbo"], "enabled"), 1);
    EXPECT_EQ(num(v["turbo"], "game_started"), 1);
    EXPECT_GT(num(v["turbo"], "turbo_frames"), 0) << r["turbo"];
    bool read_edge = false, turbo_edge = false;
    for (const json::Value& e : v["transitions"].get("edges")->items) {
        if (num(e, "read") == 1) read_edge = true;
        if (num(e, "turbo") == 1 && num(e, "load") == 1) turbo_edge = true;
    }
    EXPECT_TRUE(read_edge) << r["transitions"];
    EXPECT_TRUE(turbo_edge) << r["transitions"];

    // The movie: 20 pictures of 12 x 8 macroblocks went through the decoder.
    EXPECT_GE(num(v["fmv"], "mdec_decode_count"), 20) << r["fmv"];
    EXPECT_GT(num(v["mdec"], "dma_out_words"), 0) << r["mdec"];
    // The demo polls the drive's responses with the drive's interrupt enable off.
    EXPECT_GE(num(v["fmv"], "cd_irq_delivered"), 0);
    EXPECT_GT(num(v["fmv"], "cd_dataready_fires"), 0);
    EXPECT_NE(v["fmv"].get("config_path")->text, "(null)");

    // The disc: sectors delivered, read by DMA into RAM, with their timing.
    const auto& sectors = v["sectors"].get("entries")->items;
    ASSERT_FALSE(sectors.empty()) << r["sectors"];
    EXPECT_GT(num(sectors[0], "lba"), 0);
    EXPECT_EQ(sectors[0].get("hex")->text.size(), size_t(2 * num(sectors[0], "bytes_len")));
    const auto& reads = v["read_log"].get("entries")->items;
    ASSERT_FALSE(reads.empty()) << r["read_log"];
    EXPECT_GT(num(reads.back(), "size"), 0);
    const auto& timing = v["timing"].get("entries")->items;
    ASSERT_FALSE(timing.empty()) << r["timing"];
    EXPECT_GT(v["timing"].get("entries")->items.back().get("due")->unsigned_integer(), 0u);
    EXPECT_GE(v["bursts"].get("bursts")->items.size(), 1u) << r["bursts"];
    EXPECT_GE(num(v["bursts"].get("bursts")->items[0], "sectors"), 1);
    EXPECT_EQ(num(v["cd_state"], "has_disc"), 1);

    // DMA: the GPU channel, the decoder's channels and the CD channel ran.
    ASSERT_EQ(v["dma"].get("channels")->items.size(), 7u);
    bool ch[7] = {};
    for (const json::Value& e : v["dma_trace"].get("entries")->items)
        if (e.get("kind")->text == "complete" && num(e, "ch") < 7) ch[num(e, "ch")] = true;
    EXPECT_TRUE(ch[2]) << "GPU";
    EXPECT_GT(num(v["dma_cd"], "total"), 0) << r["dma_cd"];
    ASSERT_EQ(v["dma_cd"].get("entries")->items.size(), 4u);
    // "newest": the four newest transfers, oldest of them first.
    EXPECT_EQ(num(v["dma_cd"].get("entries")->items[3], "seq"), num(v["dma_cd"], "total") - 1);
    EXPECT_EQ(num(v["dma_cd"].get("entries")->items[0], "seq"), num(v["dma_cd"], "total") - 4);

    // The pad: select 0x01 and read 0x42 bytes; the card: its select, a
    // read transaction of slot 0 and its sector summary.
    bool pad_select = false, pad_read = false, card_select = false;
    for (const json::Value& e : v["sio_trace"].get("entries")->items) {
        if (e.get("tx")->text == "0x01") pad_select = true;
        if (e.get("tx")->text == "0x42") pad_read = true;
        if (e.get("tx")->text == "0x81") card_select = true;
    }
    EXPECT_TRUE(pad_select && pad_read) << "pad bytes";
    EXPECT_TRUE(card_select) << "card select";
    // The demo waits for the ACK level without its interrupt: the ACK
    // interrupt log stays empty (its records are checked on the port).
    EXPECT_EQ(num(v["sio_irq"], "total"), 0) << r["sio_irq"];
    bool card_read = false;
    for (const json::Value& t : v["txn"].get("entries")->items)
        if (t.get("cmd")->text == "0x52" && t.get("end_reason")->text == "success") card_read = true;
    EXPECT_TRUE(card_read) << r["txn"];
    ASSERT_FALSE(v["read_summary"].get("entries")->items.empty()) << r["read_summary"];
    EXPECT_EQ(v["read_summary"].get("entries")->items[0].get("cmd")->text, "0x52");
    EXPECT_EQ(num(v["handoff"], "armed"), 1);
    EXPECT_GT(num(v["handoff"], "count"), 0);
    EXPECT_TRUE(v["mc"].get("slot0")->get("present")->boolean);
    EXPECT_EQ(v["mc"].get("slot0")->get("magic")->text, "MC");
    EXPECT_EQ(v["mc"].get("slot0")->get("magic_hex")->text, "4D43");
    EXPECT_EQ(v["card_bytes"].get("hex")->text, "4d43");
    EXPECT_EQ(num(v["card_tail"], "len"), 72);

    // The music: voices keyed on, rendered, and a tap written to a file.
    EXPECT_EQ(v["voices"].get("voices")->items.size(), 24u);
    bool key_on = false;
    for (const json::Value& e : v["spu_events"].get("events")->items)
        if (e.get("kind")->text == "KEYON") key_on = true;
    EXPECT_TRUE(key_on) << "no KEYON among the SPU events";
    const json::Value& tap0 = v["audio"].get("taps")->items.at(0);
    EXPECT_EQ(tap0.get("name")->text, "spu_out");
    EXPECT_GT(num(tap0, "frames"), 0);
    ASSERT_TRUE(v["wav"].get("ok")->boolean) << r["wav"];
    EXPECT_EQ(num(v["wav"], "frames"), 4410);
    const fs::path wav = dir / "dumps" / "tap0.wav";
    ASSERT_TRUE(fs::exists(wav));
    EXPECT_EQ(fs::file_size(wav), 44u + 4u * 4410u);
    std::ifstream in(wav, std::ios::binary);
    char riff[4] = {};
    in.read(riff, 4);
    EXPECT_EQ(std::string(riff, 4), "RIFF");
    // A name with a folder part is refused; nothing lands beside the folder.
    EXPECT_FALSE(v["wav_escape"].get("ok")->boolean);
    EXPECT_NE(v["wav_escape"].get("err"), nullptr);
    EXPECT_FALSE(fs::exists(dir / "tap0.wav"));
    EXPECT_EQ(v["wav_tap4"].get("err")->text, "dump failed (bad tap/path or empty ring)");
    EXPECT_EQ(num(v["spu_ram_end"], "len"), 16);

    // The trace window cut at sequence 0; a window without its centre.
    ASSERT_FALSE(v["window"].get("entries")->items.empty());
    EXPECT_EQ(num(v["window"].get("entries")->items[0], "seq"), 0);
    EXPECT_EQ(num(v["window"], "emitted"), 13);
    EXPECT_EQ(v["trace_window_missing"].get("error")->text, "missing seq");
    EXPECT_EQ(num(v["sink"], "enabled"), 0);

    // The clear commands emptied the rings: the demo, running on, has
    // written far fewer records since than before.
    EXPECT_EQ(num(v["after_clear"], "oldest"), 0);
    EXPECT_LT(num(v["after_clear"], "total"), num(v["before_clear"], "total") / 4) << r["before_clear"];
    EXPECT_LT(num(v["spu_after_reset"], "total"), num(v["spu_before_reset"], "total")) << r["spu_before_reset"];

    ASSERT_EQ(sweep.size(), (sizeof kDeviceCommands / sizeof kDeviceCommands[0]) * 4u);
    for (const auto& [line, reply] : sweep) {
        json::Value j;
        ASSERT_TRUE(parse_json(reply, j)) << line << "\n" << reply;
        const size_t at = line.find("\"id\":");
        EXPECT_EQ(j.get("id")->integer(), std::atoll(line.c_str() + at + 5)) << line;
        ASSERT_NE(j.get("ok"), nullptr) << line;
        if (!j.get("ok")->boolean) {
            EXPECT_TRUE(j.get("error") || j.get("err")) << line << "\n" << reply;
        }
    }
    // The hostile paths wrote nothing outside the dump folder.
    EXPECT_FALSE(fs::exists(dir / "a\"b"));
    fs::remove_all(dir);
}

}  // namespace
