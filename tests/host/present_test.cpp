// The software present path run in this process on SDL's dummy video
// driver: where the picture of a display area lands in the window, and the
// window icon asset.
#include <SDL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "host/host_state.h"
#include "host/netplay.h"
#include "host/present_layout.h"
#include "host/window_icon.h"
#include "test_files.h"

#include <stb/stb_image_write.h>

namespace fs = std::filesystem;

namespace {

HostDisplayArea g_area;

// A software renderer and streaming texture like the windowed front end's,
// at scale 1 and 4:3.
struct DummyFront {
    DummyFront() {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ok = SDL_Init(SDL_INIT_VIDEO) == 0;
        if (!ok) return;
        g_front.window = SDL_CreateWindow("t", 0, 0, 640, 480, 0);
        g_front.renderer = g_front.window ? SDL_CreateRenderer(g_front.window, -1, SDL_RENDERER_SOFTWARE) : nullptr;
        ok = g_front.renderer != nullptr;
        if (!ok) return;
        g_front.scale = 1;
        g_front.logical_width = host_logical_width(1, 4, 3);
        SDL_RenderSetLogicalSize(g_front.renderer, g_front.logical_width, 480);
        g_front.texture = SDL_CreateTexture(g_front.renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                            640, 512);
        g_front.staging = static_cast<uint32_t*>(std::calloc(640 * 512, 4));
        g_display_source = HostDisplaySource{};
        g_display_source.get_area = [](HostDisplayArea* out) { *out = g_area; };
        g_display_source.read_pixel = [](const HostDisplayArea*, int, int) { return 0xFF336699u; };
        g_display_source.read_row24 = [](const HostDisplayArea*, int, uint32_t* out, uint32_t n) {
            for (uint32_t i = 0; i < n; ++i) out[i] = 0xFF112233u;
        };
        frame_step_reset();
    }
    ~DummyFront() {
        host_release_window();
        SDL_Quit();
        g_display_source = HostDisplaySource{};
    }
    bool ok = false;
};

}  // namespace

TEST(Present, FourThreePicturesAreLetterBoxedAndShortDisplaysCentred) {
    DummyFront front;
    ASSERT_TRUE(front.ok) << SDL_GetError();
    struct Case {
        int width, height, is24;
        HostRect dst;
    } cases[] = {
        // 224 lines keep their line aspect: 448 of 480 logical lines, centred.
        {320, 224, 0, {0, 16, 640, 448}},
        {320, 240, 0, {0, 0, 640, 480}},
        {640, 480, 0, {0, 0, 640, 480}},
        {320, 224, 1, {0, 16, 640, 448}},
        {256, 208, 0, {0, 32, 640, 416}},
    };
    for (const Case& c : cases) {
        g_area = HostDisplayArea{0, 0, c.width, c.height, c.is24, 0};
        frame_present();
        HostRect src{}, dst{};
        ASSERT_TRUE(frame_last_present(&src, &dst));
        EXPECT_EQ(dst, c.dst) << c.width << "x" << c.height << " got " << dst.x << "," << dst.y << " " << dst.w
                              << "x" << dst.h;
        EXPECT_EQ(src, (HostRect{0, 0, c.width, c.height}));
    }
}

// The software presenter's renderer, texture and staging buffer are made
// again when they are missing, at the scale the settings ask for, and the
// frame is presented; without a window nothing can be made.
TEST(Present, MissingSoftwarePresenterObjectsAreMadeOnDemand) {
    EXPECT_EQ(present_sw_ensure(), -1);
    DummyFront front;
    ASSERT_TRUE(front.ok) << SDL_GetError();
    SDL_DestroyTexture(g_front.texture);
    SDL_DestroyRenderer(g_front.renderer);
    std::free(g_front.staging);
    g_front.texture = nullptr;
    g_front.renderer = nullptr;
    g_front.staging = nullptr;
    g_host_settings.supersampling = 2;
    g_area = HostDisplayArea{0, 0, 320, 240, 0, 0};
    frame_present();
    g_host_settings.supersampling = 1;
    HostRect src{}, dst{};
    ASSERT_TRUE(frame_last_present(&src, &dst));
    ASSERT_NE(g_front.renderer, nullptr);
    ASSERT_NE(g_front.texture, nullptr);
    ASSERT_NE(g_front.staging, nullptr);
    EXPECT_EQ(g_front.scale, 2);
    int w = 0, h = 0;
    ASSERT_EQ(SDL_QueryTexture(g_front.texture, nullptr, nullptr, &w, &h), 0);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 1024);
    SDL_RenderGetLogicalSize(g_front.renderer, &w, &h);
    EXPECT_EQ(w, host_logical_width(2, 4, 3));
    EXPECT_EQ(h, 960);
    EXPECT_EQ(dst, (HostRect{0, 0, w, 960}));
    // With everything in place the call changes nothing.
    SDL_Texture* texture = g_front.texture;
    EXPECT_EQ(present_sw_ensure(), 0);
    EXPECT_EQ(g_front.texture, texture);
}

TEST(Present, IconAssetDecodesAndBadFilesKeepTheDefault) {
    const fs::path dir = fs::temp_directory_path() / ("kelvane_icon_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const uint8_t pixels[2 * 2 * 4] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
    ASSERT_TRUE(stbi_write_png((dir / "icon.png").c_str(), 2, 2, 4, pixels, 8));
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    ASSERT_TRUE(host_load_icon_rgba(dir / "icon.png", &rgba, &w, &h));
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(rgba, std::vector<uint8_t>(pixels, pixels + sizeof pixels));

    std::FILE* f = std::fopen((dir / "junk.png").c_str(), "wb");
    std::fputs("not a picture", f);
    std::fclose(f);
    ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    // A small file whose header claims 50000 x 50000 pixels.
    std::vector<char> png(fs::file_size(dir / "icon.png"));
    std::ifstream(dir / "icon.png", std::ios::binary).read(png.data(), std::streamsize(png.size()));
    const char side[4] = {0, 0, char(0xC3), char(0x50)};
    std::memcpy(&png[16], side, 4);
    std::memcpy(&png[20], side, 4);
    std::ofstream(dir / "huge.png", std::ios::binary).write(png.data(), std::streamsize(png.size()));
    for (const char* name : {"junk.png", "fifo.png", "missing.png", "huge.png"}) {
        rgba.clear();
        EXPECT_FALSE(host_load_icon_rgba(dir / name, &rgba, &w, &h)) << name;
        EXPECT_TRUE(rgba.empty());
    }
    fs::remove_all(dir);
}

// The first icon name that is there but no regular file is passed over for
// the next with one line naming it and the reason; nothing there is no line.
TEST(Present, AnIconNameThatIsNoRegularFileIsNamedAndPassedOver) {
    const fs::path top = fs::temp_directory_path() / ("kelvane_icon_names_" + std::to_string(getpid()));
    fs::remove_all(top);
    for (const NotARegularFile& c : kNotRegularFiles) {
        SCOPED_TRACE(c.name);
        const fs::path dir = top / c.name / "bin";
        fs::create_directories(dir / "assets");
        const fs::path first = dir / "assets" / "kelvane.png", second = dir / "kelvane.png";
        ASSERT_TRUE(c.make(first));
        std::ofstream(second) << "a picture";
        testing::internal::CaptureStderr();
        EXPECT_EQ(host_find_icon(dir), second.string());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "kelvane: " + first.string() + ": " + c.reason + "; not used as the window icon\n");
        fs::remove(second);
        testing::internal::CaptureStderr();
        EXPECT_EQ(host_find_icon(dir), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "said once";
    }
    fs::remove_all(top);
}
