// Media selection, disc identity, BIOS verification and the BIOS switch,
// and the memory-card summaries: what the pages' verdict marks and the Play
// and set-up predicates read.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "config/setup_bios.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_selection.h"
#include "platform/file_read.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kBiosCheckFailed = "BIOS verification failed.";
constexpr const char* kBiosNotFound = "BIOS file not found.";
constexpr const char* kUsingOpenBios = "Using OpenBIOS.";
constexpr const char* kNotCompiledIn =
    "This retail BIOS is not compiled into the current build. Generate & rebuild to switch (or use OpenBIOS).";
// The serial a disc gets when the host cannot say (never reached with this
// host, whose probe answers for every selected path).
constexpr const char* kFallbackSerial = "UNKNOWN";

// The size of a regular file that opens, else -1.
int64_t media_file_size(const char* path) {
    uint64_t size = 0;
    std::string error;
    const PlatformFd fd(platform_open_regular(path, UINT64_MAX, &size, &error));
    return fd.get() < 0 ? -1 : static_cast<int64_t>(size);
}

// Two BIOS choices are the same when both are the built-in one, or when they
// name the same file. Paths here are case-sensitive, so letter case alone
// never makes two names one file; a case-insensitive volume is still seen
// through the file's identity.
bool same_bios_choice(const char* a, const char* b) {
    if (!a[0] || !b[0]) return !a[0] && !b[0];
    if (std::strcmp(a, b) == 0) return true;
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// The absolute form of a path when it stays within 259 characters, else the
// path as given.
std::string bios_candidate(const char* path) {
    if (!path || !path[0]) return {};
    std::error_code ec;
    const std::string abs = fs::absolute(path, ec).string();
    return !ec && abs.size() <= 259 ? abs : std::string(path).substr(0, 511);
}

void set_bios_path(LauncherModel* m, const char* path) {
    text_copy(m->settings.bios_path, sizeof m->settings.bios_path, path);
}

// Takes a choice the check accepted (or a build without a check).
void accept_bios(LauncherModel* m, const std::string& candidate) {
    set_bios_path(m, candidate.c_str());
    bios_verify(m);
    selection_files_write(m);
}

// A choice the check turned down: the previous path and verdict stay, and
// its reason is what the pages show (with the check's own text, or else a
// plain one, so a refusal never passes in silence).
void refuse_bios(LauncherModel* m, const char* message) {
    text_copy(m->bios_message, sizeof m->bios_message, message && message[0] ? message : kBiosCheckFailed);
    m->bios_refused = true;
}

}  // namespace

void media_select(LauncherModel* m, const char* path) {
    if (!m) return;
    m->media_path_set = path && path[0];
    m->media_picked = false;
    text_copy(m->media_path, sizeof m->media_path, m->media_path_set ? path : "");
    m->effective_media_path[0] = '\0';
    if (!m->media_path_set) {
        text_copy(m->media_display_name, sizeof m->media_display_name, "(none)");
    } else {
        // Only '/' separates folders here: a backslash is part of a name.
        const char* name = m->media_path;
        for (const char* p = m->media_path; *p; ++p)
            if (*p == '/') name = p + 1;
        text_copy(m->media_display_name, sizeof m->media_display_name, name);
    }
    const int64_t size = m->media_path_set ? media_file_size(m->media_path) : -1;
    if (size > 0)
        std::snprintf(m->media_size_text, sizeof m->media_size_text, "%.2f MB (%" PRId64 " Mbit)",
                      static_cast<double>(size) / 1048576.0, size * 8 / 1048576);
    else
        text_copy(m->media_size_text, sizeof m->media_size_text, "--");
    disc_set_sync_index(m);
    disc_identity_refresh(m);
}

void disc_identity_refresh(LauncherModel* m) {
    if (!m || !m->profile || !m->profile->disc_based) return;
    std::memset(&m->disc_info, 0, sizeof m->disc_info);
    if (!m->media_path_set) return;
    if (m->probe_disc) {
        LauncherDiscInfo info{};
        if (m->probe_disc(m->media_path, &info)) {
            // The host's texts are fixed fields too: bound them before copying.
            info.id[sizeof info.id - 1] = '\0';
            info.region[sizeof info.region - 1] = '\0';
            info.toc_fingerprint[sizeof info.toc_fingerprint - 1] = '\0';
            info.netplay_message[sizeof info.netplay_message - 1] = '\0';
            m->disc_info = info;
            return;
        }
    }
    text_copy(m->disc_info.id, sizeof m->disc_info.id, kFallbackSerial);
    text_copy(m->disc_info.region, sizeof m->disc_info.region,
              m->game_region && m->game_region[0] ? m->game_region : "NTSC-U");
    m->disc_info.found = 1;
    m->disc_info.status = VERDICT_OK;
}

void bios_verify(LauncherModel* m) {
    if (!m) return;
    m->bios_ok = false;
    m->bios_crc_mismatch = false;
    m->bios_needs_rebuild = false;
    m->bios_message[0] = '\0';
    m->bios_refused = false;
    if (!m->bios_required) {
        m->bios_ok = true;
        return;
    }
    const char* path = m->settings.bios_path;
    if (!m->check_bios) {
        if (!path[0]) {
            m->bios_ok = true;
            text_copy(m->bios_message, sizeof m->bios_message, kUsingOpenBios);
        } else if (media_file_opens(path)) {
            m->bios_ok = true;
        } else {
            text_copy(m->bios_message, sizeof m->bios_message, kBiosNotFound);
        }
        return;
    }
    LauncherBiosCheck r{};
    if (!m->check_bios(path, &r)) {
        text_copy(m->bios_message, sizeof m->bios_message, kBiosCheckFailed);
        return;
    }
    r.message[sizeof r.message - 1] = '\0';
    m->bios_ok = r.ok != 0;
    m->bios_crc_mismatch = r.crc_differs != 0;
    if (path[0]) {
        m->bios_needs_rebuild = r.needs_rebuild != 0;
        text_copy(m->bios_message, sizeof m->bios_message, r.message);
    } else {
        text_copy(m->bios_message, sizeof m->bios_message, r.message[0] || !r.ok ? r.message : kUsingOpenBios);
    }
}

void bios_select(LauncherModel* m, const char* path) {
    if (!m) return;
    const std::string candidate = bios_candidate(path);
    if (same_bios_choice(m->settings.bios_path, candidate.c_str())) return;
    if (!m->check_bios) {
        accept_bios(m, candidate);
        return;
    }
    LauncherBiosCheck r{};
    if (!m->check_bios(candidate.c_str(), &r)) {
        std::memset(&r, 0, sizeof r);
        text_copy(r.message, sizeof r.message, kBiosCheckFailed);
        r.needs_rebuild = !candidate.empty();
    }
    r.message[sizeof r.message - 1] = '\0';
    if (candidate.empty()) {
        if (r.ok)
            accept_bios(m, candidate);
        else
            refuse_bios(m, r.message);
        return;
    }
    if (r.needs_rebuild) {
        // Not in this build: the switch waits for the player's yes (a
        // generate and rebuild); the BIOS path stays as it is until then.
        text_copy(m->pending_bios_path, sizeof m->pending_bios_path, candidate.c_str());
        text_copy(m->bios_message, sizeof m->bios_message, r.message[0] ? r.message : kNotCompiledIn);
        if (m->setup_visible) {
            m->setup_visible = false;
            m->setup_after_switch = true;
        }
        m->bios_switch_prompt = true;
        return;
    }
    if (r.ok) {
        accept_bios(m, candidate);
        return;
    }
    refuse_bios(m, r.message);
}

void bios_switch_confirm(LauncherModel* m) {
    if (!m || m->job_running) return;
    m->bios_switch_prompt = false;
    text_copy(m->previous_bios_path, sizeof m->previous_bios_path, m->settings.bios_path);
    set_bios_path(m, m->pending_bios_path);
    m->bios_switch_active = true;
    bios_verify(m);
    job_start_prepare(m);
}

void bios_switch_cancel(LauncherModel* m) {
    if (!m) return;
    m->bios_switch_prompt = false;
    m->pending_bios_path[0] = '\0';
    if (m->setup_after_switch) {
        m->setup_after_switch = false;
        m->setup_visible = true;
    }
    bios_verify(m);
}

void bios_switch_revert(LauncherModel* m) {
    if (!m || !m->bios_switch_active) return;
    set_bios_path(m, m->previous_bios_path);
    m->bios_switch_active = false;
    m->pending_bios_path[0] = '\0';
    m->previous_bios_path[0] = '\0';
    bios_verify(m);
    selection_files_write(m);
}

void bios_switch_finish(LauncherModel* m) {
    if (!m || !m->bios_switch_active) return;
    m->bios_switch_active = false;
    m->pending_bios_path[0] = '\0';
    m->previous_bios_path[0] = '\0';
    selection_files_write(m);
}

void bios_use_openbios(LauncherModel* m) {
    if (!m) return;
    m->generate_prompt = false;
    bios_select(m, "");
}

bool bios_message_warns(const LauncherModel* m) {
    return m && m->bios_message[0] && (m->bios_refused || !m->bios_ok || m->bios_crc_mismatch);
}

void card_summary_refresh(LauncherModel* m, int slot) {
    if (!m || slot < 0 || slot > 1) return;
    m->card_valid[slot] = false;
    m->card_left_out[slot] = false;
    m->card_summary_loaded[slot] = false;
    const char* path = m->settings.card_path[slot];
    if (!m->card_summary || !path[0]) return;
    LauncherCardInfo info{};
    if (!m->card_summary(path, &info)) return;
    uint16_t mask = 0;
    for (int b = 0; b < 15; ++b)
        if (info.used[b]) mask |= static_cast<uint16_t>(1u << b);
    m->card_used_mask[slot] = mask;
    m->card_valid[slot] = info.valid != 0;
    m->card_left_out[slot] = info.left_out != 0;
    m->card_summary_loaded[slot] = true;
}

