#include "mods/mod_derived_disc.h"

#include "mods/mod_fingerprint.h"
#include "mods/mod_manager.h"
#include "devices/disc_cue.h"
#include "platform/file_read.h"
#include "platform/file_write.h"
#include "platform/process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

bool is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// The cached image is used only when its content is what the package
// promised: a name alone does not vouch for it.
bool cached_image_sound(const fs::path& path, const ModDerivedDisc& entry) {
    if (!mod_derived_disc_ready(path, entry)) return false;
    std::string hash;
    return mod_image_fingerprint(path, &hash, nullptr) && hash == entry.output_sha256;
}

// The derived image keeps the stock disc's track layout (its audio tracks
// above all): a stock disc mounted through a cue sheet gives the image a
// sheet of its own beside it, naming it in place of the stock data file; a
// compressed one, a sheet of its track table. The drive then mounts the
// image through it. A stock disc without tracks of its own leaves none, so
// a sheet an earlier stock disc left is removed.
bool write_derived_cue(const fs::path& stock, const fs::path& image, std::string* error) {
    fs::path cue = image;
    cue.replace_extension(".cue");
    const DiscMountChoice mount = disc_resolve_mount(stock);
    std::string text;
    if (disc_path_has_ext(mount.mount_path, ".chd")) {
        if (!mod_chd_cue_text(mount.mount_path, image.filename().string(), &text, error)) return false;
    } else if (mount.via_cue) {
        std::string sheet;
        if (!platform_read_text_file(mount.mount_path, kCueMaxBytes, &sheet, nullptr))
            return fail(error, "cannot open disc CUE: " + mount.mount_path.string());
        text = disc_cue_retarget(sheet, mount.mount_path.parent_path(), image.filename());
    } else {
        remove_quietly(cue);
        return true;
    }
    std::string why;
    if (!platform_replace_file(cue, text, &why)) return fail(error, "cannot write derived-disc cue sheet: " + why);
    return true;
}

}  // namespace

fs::path mod_vcdiff_decoder(const fs::path& mods_root) {
    if (const char* e = std::getenv("KELVANE_XDELTA3"); e && *e) return fs::path(e);
    const fs::path beside = mods_root.parent_path() / "xdelta3";
    if (is_regular(beside)) return beside;
    return "/usr/bin/xdelta3";
}

bool mod_run_vcdiff_decoder(const fs::path& decoder, const fs::path& source, const fs::path& patch,
                            const fs::path& output, uint64_t max_output_bytes, int timeout_ms, std::string* error) {
    std::error_code ec;
    const auto absolute = [&ec](const fs::path& p) { return fs::absolute(p, ec).string(); };
    ProcessOptions o;
    // prlimit sets RLIMIT_FSIZE and then becomes the decoder, so no file it
    // writes can grow past the expected image. Absolute paths: no argument
    // can be read as an option.
    o.argv = {"prlimit",
              "--fsize=" + std::to_string(max_output_bytes),
              "--",
              absolute(decoder),
              "-D",
              "-R",
              "-f",
              "-n",
              "-d",
              "-s",
              absolute(source),
              absolute(patch),
              absolute(output)};
    // The decoder takes default options from XDELTA variables.
    o.env_drop_prefixes = {"XDELTA"};
    o.output = ProcessOptions::Output::Null;
    const ProcessResult r = platform_process_run(o, {}, timeout_ms);
    if (!r.started) return fail(error, "cannot start trusted xdelta3 decoder (" + r.error + ")");
    if (r.timed_out)
        return fail(error, "trusted xdelta3 decoder did not finish within " +
                               (timeout_ms % 1000 ? std::to_string(timeout_ms) + " ms"
                                                  : std::to_string(timeout_ms / 1000) + " seconds"));
    if (r.exit.signal != 0)
        return fail(error, "trusted xdelta3 decoder was stopped by signal " + std::to_string(r.exit.signal) +
                               (r.exit.signal == SIGXFSZ ? " (output larger than expected)" : ""));
    if (r.exit.code != 0)
        return fail(error, "trusted xdelta3 decoder failed with exit code " + std::to_string(r.exit.code));
    return true;
}

bool mod_derived_disc_ready(const fs::path& path, const ModDerivedDisc& entry) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    const uintmax_t size = fs::file_size(path, ec);
    return !ec && entry.output_size > 0 && size == uintmax_t(entry.output_size);
}

bool mod_build_derived_disc(const ModPlan& plan, fs::path* image_out, std::string* error) {
    if (image_out) image_out->clear();
    if (plan.derived_discs.empty()) return true;
    const ModManager& m = mod_manager();
    const ModDerivedDisc& entry = plan.derived_discs.front();
    std::string hash;
    if (!mod_image_fingerprint(entry.patch, &hash, nullptr) || hash != entry.patch_sha256)
        return fail(error, entry.package_id + ": derived-disc patch checksum failed");
    if (entry.output_size < 1 || uint64_t(entry.output_size) > kDerivedDiscMaxBytes)
        return fail(error, entry.package_id + ": derived disc output_size is above the " +
                               std::to_string(kDerivedDiscMaxBytes) + "-byte limit");
    const fs::path cache = m.root / "cache";
    const fs::path final_path = cache / (plan.plan_id + ".bin");
    if (cached_image_sound(final_path, entry)) {
        if (!write_derived_cue(m.fingerprinted_disc, final_path, error)) return false;
        if (image_out) *image_out = final_path;
        return true;
    }
    std::error_code ec;
    fs::create_directories(cache, ec);
    if (ec) return fail(error, "cannot create derived-disc cache: " + ec.message());
    const fs::path decoder = mod_vcdiff_decoder(m.root);
    if (!is_regular(decoder))
        return fail(error, "this mod needs the trusted xdelta3 decoder, but it is missing: " + decoder.string());
    // The patch was made against the disc's raw sectors, the view its
    // fingerprint hashes: a compressed image is decoded into a private
    // file first (a killed run's leftover one goes first).
    const fs::path chd = disc_resolve_mount(m.fingerprinted_disc).mount_path;
    const bool compressed = disc_path_has_ext(chd, ".chd");
    std::string why;
    fs::path source = compressed ? chd : disc_cue_source_file(m.fingerprinted_disc, &why);
    if (source.empty())
        return fail(error, !why.empty() ? why
                                        : entry.package_id +
                                              ": a derived disc is made from the stock disc image, but none is chosen");
    const std::string pid = std::to_string(::getpid());
    const fs::path temporary = cache / (plan.plan_id + ".tmp." + pid);
    remove_quietly(temporary);
    std::printf("kelvane: building derived disc for %s...\n", entry.package_id.c_str());
    std::fflush(stdout);
    PlatformScratchFile decoded;
    if (compressed) {
        platform_remove_stale_temporaries(cache);
        decoded.path = cache / (plan.plan_id + ".stock.tmp." + pid + ".0");
        remove_quietly(decoded.path);
        if (!mod_write_chd_raw(chd, decoded.path, kDerivedDiscMaxBytes, error)) return false;
        source = decoded.path;
    }
    if (!mod_run_vcdiff_decoder(decoder, source, entry.patch, temporary, uint64_t(entry.output_size),
                                kDecoderTimeoutMs, error)) {
        remove_quietly(temporary);
        return false;
    }
    if (!mod_derived_disc_ready(temporary, entry)) {
        remove_quietly(temporary);
        return fail(error, entry.package_id + ": derived disc has the wrong output size");
    }
    if (!mod_image_fingerprint(temporary, &hash, nullptr) || hash != entry.output_sha256) {
        remove_quietly(temporary);
        return fail(error, entry.package_id + ": derived disc checksum failed");
    }
    fs::rename(temporary, final_path, ec);
    if (ec) {
        remove_quietly(final_path);
        ec.clear();
        fs::rename(temporary, final_path, ec);
        if (ec) {
            remove_quietly(temporary);
            return fail(error, "cannot publish derived-disc cache: " + ec.message());
        }
    }
    if (!write_derived_cue(m.fingerprinted_disc, final_path, error)) return false;
    std::printf("kelvane: cached derived disc %s\n", final_path.string().c_str());
    std::fflush(stdout);
    if (image_out) *image_out = final_path;
    return true;
}
