/*
 * Finds the program's icon picture near the executable, decodes it to RGBA and gives it to SDL as
 * the window's icon. host_set_window_icon runs the chain: it takes the cached path, which rests on
 * host_exe_dir and host_find_icon, decodes that file under the icon limits and wraps the pixels in
 * a temporary surface. A failing step ends the chain and leaves the window as it was.
 */
#include "host/window_icon.h"

#include <SDL.h>

#include <cstdlib>

#include "launcher/launcher_ui.h"
#include "platform/file_read.h"
#include "platform/paths.h"
#include "platform/tell_once.h"

namespace fs = std::filesystem;

namespace {
// Icons are small pictures; anything larger is not one.
constexpr uint64_t kIconFileCap = 16u << 20;
// Widest and tallest icon decoded.
constexpr int kIconMaxSide = 1024;
}  // namespace

fs::path host_exe_dir(const char* argv0) {
    if (!platform_exe_dir().empty()) return platform_exe_dir();
    std::error_code ec;
    if (const char* app = std::getenv("APPIMAGE"); app && *app) {
        const fs::path p = fs::absolute(app, ec);
        if (!ec) return p.parent_path();
    }
    if (argv0 && *argv0) {
        const fs::path p = fs::absolute(argv0, ec);
        if (!ec) return p.parent_path();
    }
    if (char* base = SDL_GetBasePath()) {
        fs::path p(base);
        SDL_free(base);
        return p;
    }
    return ".";
}

std::string host_find_icon(const fs::path& dir) {
    for (const fs::path& p : {dir / "assets" / "kelvane.png", dir / "kelvane.png",
                              dir / ".." / "assets" / "kelvane.png"}) {
        std::error_code ec;
        // symlink_status looks at the link itself, so a dangling link counts as present and gets
        // its reason reported instead of being skipped in silence.
        if (fs::symlink_status(p, ec).type() == fs::file_type::not_found) continue;
        // Something is there: used when it is a regular file, else named
        // with the reason and passed over.
        std::string why;
        PlatformFd fd(platform_open_regular(p, UINT64_MAX, nullptr, &why));
        if (fd) return p.string();
        platform_tell_once(why + "; not used as the window icon");
    }
    return std::string();
}

const std::string& host_asset_icon_path(const char* argv0) {
    // Set on the first call; the argv0 of later calls has no effect.
    static const std::string path = host_find_icon(host_exe_dir(argv0));
    return path;
}

bool host_load_image_rgba(const fs::path& path, uint64_t file_cap, int max_side, std::vector<uint8_t>* rgba,
                          int* width, int* height, std::string* error) {
    int w = 0, h = 0;
    uint8_t* pixels = image_load_rgba_capped(path.c_str(), file_cap, max_side, &w, &h, error);
    if (!pixels) return false;
    // The cast widens the product before it can overflow int. A 256 x 128 picture gives 256 * 128
    // * 4 = 131,072 bytes.
    rgba->assign(pixels, pixels + static_cast<size_t>(w) * h * 4);
    image_free(pixels);
    *width = w;
    *height = h;
    return true;
}

bool host_load_icon_rgba(const fs::path& path, std::vector<uint8_t>* rgba, int* width, int* height) {
    return host_load_image_rgba(path, kIconFileCap, kIconMaxSide, rgba, width, height, nullptr);
}

void host_set_window_icon(SDL_Window* window, const char* argv0) {
    if (!window) return;
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    if (!host_load_icon_rgba(host_asset_icon_path(argv0), &rgba, &w, &h)) return;
    // The surface borrows the vector's bytes, so rgba must outlive it. w * 4 is the row length in
    // bytes.
    SDL_Surface* surface =
        SDL_CreateRGBSurfaceWithFormatFrom(rgba.data(), w, h, 32, w * 4, SDL_PIXELFORMAT_ABGR8888);
    if (!surface) return;
    SDL_SetWindowIcon(window, surface);
    SDL_FreeSurface(surface);
}
