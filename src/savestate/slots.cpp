// The twelve slots: where their files live, the requests the host stages,
// the safe-point service that performs them, thumbnails, and the one-time
// sorting of older slot files into per-BIOS folders.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/clock.h"
#include "core/dispatch.h"
#include "core/irq.h"
#include "core/kernel.h"
#include "core/memory.h"
#include "devices/cdrom.h"
#include "gpu/gpu.h"
#include "platform/file_read.h"
#include "platform/file_write.h"
#include "savestate/savestate.h"
#include "savestate/savestate_api.h"
#include "savestate/services/safepoint_hooks.h"

namespace fs = std::filesystem;

namespace {

constexpr int kThumbWidth = 128, kThumbHeight = 96;
// A 4-byte tag, two 4-byte dimensions, then 4 bytes per pixel: 12 + 128 * 96 * 4 = 49164.
constexpr size_t kThumbBytes = 12 + size_t(kThumbWidth) * kThumbHeight * 4;
constexpr uint64_t kDeferLimitMs = 2000;
constexpr size_t kRootMax = 511, kSubfolderMax = 31, kDirMax = 512;

struct SaveStateConfig {
    int configured = 0;
    uint32_t bios_word = 0, entry_word = 0;
    // dir is the folder in use; when it is empty, slot names are relative to the current
    // directory. root and subfolder are filled only when a subfolder is configured.
    std::string root, subfolder, dir, disc_token;
    uint32_t legacy_word = 0;
};

struct SaveStateRequests {
    // -1 means nothing is staged. One save and one load can wait together, and a newer request of
    // the same kind replaces the older.
    int save_slot = -1, load_slot = -1;
    // The slot whose deferral has already been logged, and when. The time is where that save's
    // limit starts to run.
    int announced_slot = -1;
    uint64_t announced_ms = 0;
    bool load_waiting = false;
    uint64_t load_wait_ms = 0;
    // Goes up with each result, so a poller can tell a new outcome from an old one even when
    // last_ok has not changed.
    uint32_t generation = 0;
    int pending = 0;
    int last_ok = 0;
    int last_is_load = 1;
    int last_slot = 0;
};

SaveStateConfig g_cfg;
SaveStateRequests g_req;
SavestateHostHooks g_host{};

uint64_t steady_ms() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
// The time limits of deferred saves and loads read the clock through this pointer, so a
// replacement source controls both.
uint64_t (*g_now_ms)() = steady_ms;

void show_result(int is_load, int slot, int ok) {
    // The host's display takes the place of the line below. That line counts slots from 1, while
    // the other log lines print the raw index.
    if (g_host.osd_result) {
        g_host.osd_result(is_load, slot, ok);
        return;
    }
    std::fprintf(stderr, "savestate: %s slot %d\n",
                 is_load ? (ok ? "Loaded" : "Load failed") : (ok ? "Saved" : "Save failed"), slot + 1);
}

void finish(int ok) {
    ++g_req.generation;
    // The request just served must already be back at -1 here, or it would still count as pending.
    // A load staged behind a finished save keeps the flag at 1.
    g_req.pending = g_req.save_slot >= 0 || g_req.load_slot >= 0;
    g_req.last_ok = ok;
}

bool slot_valid(int slot) { return slot >= 0 && slot < kStateSlots; }

// Level by level, so that a missing parent is made too; errors are left to
// the first file operation in the folder.
void make_dirs(const std::string& path) {
    if (path.empty()) return;
    std::string p = path;
    for (char& c : p)
        if (c == '\\') c = '/';
    // Starting at 1 passes over the leading slash of an absolute path: "/a/b" makes "/a" in the
    // loop and "/a/b" after it.
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] != '/') continue;
        // In "C:/x" the part before the first slash is a drive, not a folder to make.
        if (i == 2 && p[1] == ':') continue;
        ::mkdir(p.substr(0, i).c_str(), 0777);
    }
    ::mkdir(p.c_str(), 0777);
}

std::string strip_trailing_separators(std::string s) {
    while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    return s;
}

// Entry word 0x80010000, slot 3 and token "_disc2" give "state_80010000_disc2_slot03.pst". An
// invalid slot gives an empty string, which callers take as having no file.
std::string slot_file(int slot, const char* ext, bool with_token) {
    if (!slot_valid(slot)) return {};
    char name[64];
    std::snprintf(name, sizeof name, "state_%08X%s_slot%02d.%s", g_cfg.entry_word,
                  with_token ? g_cfg.disc_token.c_str() : "", slot, ext);
    return g_cfg.dir.empty() ? std::string(name) : g_cfg.dir + "/" + name;
}

// The state file of a slot when it exists and is not empty.
bool slot_stat(int slot, struct stat* st) {
    const std::string path = savestate_slot_path(slot);
    // stat follows links, so a link to a regular, non-empty file counts as a filled slot.
    return !path.empty() && ::stat(path.c_str(), st) == 0 && S_ISREG(st->st_mode) && st->st_size > 0;
}

// "state_" + 1..8 hex digits + "_slot" + two digits + ".pst".
bool legacy_name(const std::string& n) {
    if (n.rfind("state_", 0) != 0) return false;
    size_t i = 6, hex = 0;
    while (i < n.size() && std::isxdigit(static_cast<unsigned char>(n[i]))) ++i, ++hex;
    if (hex < 1 || hex > 8) return false;
    // A name with a disc token fails here, because "_disc" stands where "_slot" must follow the
    // hex digits. Such files are therefore neither migrated nor counted as old ones.
    if (n.compare(i, 5, "_slot") != 0) return false;
    i += 5;
    if (i + 2 > n.size() || !std::isdigit(static_cast<unsigned char>(n[i])) ||
        !std::isdigit(static_cast<unsigned char>(n[i + 1])))
        return false;
    // Compares the whole rest of the name, so "state_1234_slot03.pst.bak" is refused.
    return n.compare(i + 2, std::string::npos, ".pst") == 0;
}

bool carries_open_bios(const fs::path& file, uint32_t legacy_word) {
    // With no word to compare against, no file can be matched, and the migration sorts them all
    // into the other folder.
    if (!legacy_word) return false;
    uint64_t size = 0;
    const int fd = platform_open_regular(file, kStateMaxBytes, &size, nullptr);
    if (fd < 0) return false;
    uint32_t words[3] = {};
    const int64_t got = platform_pread_all(fd, words, sizeof words, 0);
    close(fd);
    // The first twelve bytes decide: magic, version and the word that tells the BIOS. A short read
    // or a different version counts as no match.
    return got == int64_t(sizeof words) && words[0] == kStateMagic && words[1] == kStateVersion &&
           words[2] == legacy_word;
}

int count_legacy(const std::string& dir) {
    int n = 0;
    // The error_code forms keep a missing or unreadable folder from throwing; it simply counts as
    // empty.
    std::error_code ec;
    for (fs::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && legacy_name(it->path().filename().string())) ++n;
    return n;
}

// Logs the addresses a resume PC can be chosen from, so that a deferral can be explained
// afterwards. A null context prints as zeros, and chosen only feeds the safe flag.
void print_no_resume(const char* head, int slot, const CpuContext* ctx, uint32_t hint, uint32_t chosen) {
    std::fprintf(stderr,
                 "savestate: %s slot %d — no safe resume PC (hint=0x%08X cpu=0x%08X compiled=0x%08X last=0x%08X "
                 "sticky=0x%08X ra=0x%08X safe=%d site=%d)\n",
                 head, slot, hint, ctx ? ctx->pc : 0u, irq_check_pc(), irq_last_check_pc(), 0u,
                 ctx ? ctx->gpr[31] : 0u, irq_resume_pc_safe(chosen), irq_safe_point_kind());
}

// Returns false when the save defers (and a pending load waits with it).
bool service_save(CpuContext* ctx, uint32_t hint) {
    const int slot = g_req.save_slot;
    const uint32_t chosen = savestate_choose_resume_pc(ctx, hint);
    // The mask drops the top three address bits, so 0x80012340 and 0xA0012340 count as the same
    // place.
    const bool at_context = ctx && ctx->pc && ((chosen ^ ctx->pc) & 0x1FFFFFFFu) == 0;
    // Without a hint the choice may be an older check's PC or the return address, which do not fit
    // the current registers. Only a choice that agrees with the context's own PC is accepted then.
    if ((hint != 0 || at_context) && irq_resume_pc_safe(chosen) && savestate_resume_pc_ok(chosen)) {
        // Cleared before finish(), which works out pending from the slots still staged.
        g_req.save_slot = -1;
        g_req.announced_slot = -1;
        if (hint == 0)
            std::fprintf(stderr, "savestate: slot %d resume_pc was 0 — using fallback pc=0x%08X\n", slot, chosen);
        // Only the saved state gets the chosen PC; the running context keeps its own.
        CpuContext copy = *ctx;
        copy.pc = chosen;
        const std::string path = savestate_slot_path(slot);
        // The old picture goes as the new state takes the slot and the new
        // one follows: a stop in between leaves a slot without a picture,
        // never one showing another state.
        std::string why;
        const int ok = savestate_write_file(&copy, g_cfg.bios_word, g_cfg.entry_word, path.c_str(),
                                            savestate_thumb_path(slot).c_str(), &why);
        // The picture's result is not looked at: a state that was written counts as saved even if
        // its thumbnail was not.
        if (ok) savestate_write_thumb(slot);
        finish(ok);
        // A failure names the file once, with its reason.
        std::string target = path;
        // The reason may already begin with the path, in which case it is used as it is.
        if (!ok) target = why.rfind(path + ": ", 0) == 0 ? why : path + ": " + why;
        std::fprintf(stderr, "savestate: %s slot %d @ pc=0x%08X -> %s\n", ok ? "SAVED" : "SAVE FAILED", slot, chosen,
                     target.c_str());
        show_result(0, slot, ok);
        return true;
    }
    const uint64_t now = g_now_ms();
    // The first refusal for a slot logs once and starts the clock; later safe points only compare
    // the time. A save first deferred at 5000 ms still waits at 6999 and fails at 7000.
    if (g_req.announced_slot != slot) {
        g_req.announced_slot = slot;
        g_req.announced_ms = now;
        print_no_resume("deferring", slot, ctx, hint, chosen);
    }
    if (now - g_req.announced_ms < kDeferLimitMs) return false;
    // Giving up also returns true, so a load waiting behind this save can be served in the same
    // pass.
    g_req.save_slot = -1;
    g_req.announced_slot = -1;
    finish(0);
    print_no_resume("SAVE FAILED", slot, ctx, hint, chosen);
    show_result(0, slot, 0);
    return true;
}

// Applies the pending load; the resume PC when the guest is to restart
// there, else 0. Everything with a destructor lives here, because the
// restart leaves by a jump.
// A load undone by its trial is a failed load to whoever asks.
int g_trial_slot = 0;
void load_undone() {
    // finish(1) already reported this load as done, so the count goes up again to make pollers see
    // the failure. The slot comes from g_trial_slot because last_slot may name a newer request by
    // now.
    ++g_req.generation;
    g_req.last_ok = 0;
    show_result(1, g_trial_slot, 0);
}

// Where the running machine goes on should the loaded one end within its
// trial: the pc a save taken here would resume at; 0 when there is none.
uint32_t resume_before(CpuContext* ctx, uint32_t hint) {
    const uint32_t pc = savestate_choose_resume_pc(ctx, hint);
    return irq_resume_pc_safe(pc) ? pc : 0;
}

uint32_t perform_load(CpuContext* ctx, uint32_t before) {
    const int slot = g_req.load_slot;
    // Taken off before anything else: finish() must not count it as pending, and a successful load
    // ends in a jump after which nothing here could clear it.
    g_req.load_slot = -1;
    g_req.load_waiting = false;
    savestate_trial_keep();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const std::string path = savestate_slot_path(slot);
    // On failure the loader has left the running machine alone or put it back, so returning 0 lets
    // the guest go on where it was.
    if (!boot_state(path.c_str(), g_cfg.bios_word, g_cfg.entry_word, ctx)) {
        std::fprintf(stderr, "savestate: LOAD FAILED slot %d %s — %s\n", slot, path.c_str(), savestate_load_error());
        show_result(1, slot, 0);
        finish(0);
        return 0;
    }
    const Clock::time_point applied = Clock::now();
    // boot_state refused a resume pc that is no restart point before the
    // state replaced the running machine.
    const uint32_t pc = ctx->pc;
    // These resets must follow boot_state, as they bring the clock and interrupt bookkeeping into
    // line with the context it has just replaced.
    cpu_clock_reset_after_load(ctx);
    irq_reset_after_load();
    cdrom_arm_post_load_boost();
    finish(1);
    // Called after finish(1), so a host that asks for the status from this hook already sees the
    // load as done.
    if (g_host.after_state_load) g_host.after_state_load();
    const Clock::time_point done = Clock::now();
    auto ms = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
    };
    std::fprintf(stderr,
                 "savestate: LOADED slot %d -> resuming pc=0x%08X (boot=%.1f frontend=%.1f poll_total=%.1f ms)%s\n",
                 slot, pc, ms(start, applied), ms(applied, done), ms(start, done), "");
    show_result(1, slot, 1);
    const std::string origin = "the state loaded from slot " + std::to_string(slot) + " (" + path + ")";
    dispatch_set_resume_origin(origin.c_str());
    const std::string what = "savestate: LOAD FAILED slot " + std::to_string(slot) + " " + path;
    g_trial_slot = slot;
    // before is 0 when the load was taken past its time limit without a place to return to.
    // load_undone is handed over to report the failure if the trial undoes the load.
    savestate_trial_begin(ctx, before, what.c_str(), LoadTrialCalls{load_undone, nullptr});
    return pc;
}

void service_load(CpuContext* ctx, uint32_t hint) {
    // A load waits, as a save does, for a safe point the running machine
    // can be put back at (the boot may spend a frame between two); past
    // the same limit it is taken without a way back.
    const uint32_t before = resume_before(ctx, hint);
    // A usable way back lets the load go ahead at once. Otherwise it returns with the request
    // still staged, and the next safe point tries again.
    if (!before && g_now_ms() - g_req.load_wait_ms < kDeferLimitMs) return;
    // Keep only plain values in this function: the jump would skip the destructor of an object
    // added here.
    if (const uint32_t pc = perform_load(ctx, before)) cpu_restart_at(pc);
}

void service_hook(CpuContext* ctx, uint32_t hint) { savestate_service_run(ctx, hint); }

}  // namespace

// ---- configuration ---------------------------------------------------------

void savestate_configure(const char* root, uint32_t bios_word, uint32_t entry_word, const char* subfolder,
                         uint32_t legacy_word) {
    g_cfg.bios_word = bios_word;
    g_cfg.entry_word = entry_word;
    // Set even when no root is given. Requests are then accepted, and slot files go to the current
    // directory.
    g_cfg.configured = 1;
    g_cfg.dir.clear();
    if (!root || !*root) return;
    if (subfolder && *subfolder) {
        g_cfg.root = strip_trailing_separators(std::string(root).substr(0, kRootMax));
        g_cfg.subfolder = std::string(subfolder).substr(0, kSubfolderMax);
        g_cfg.legacy_word = legacy_word;
        // Runs before the folder is counted below, so old files just moved into it are included in
        // the notice.
        savestate_migrate_legacy(g_cfg.root.c_str(), legacy_word);
        const std::string joined = g_cfg.root + "/" + g_cfg.subfolder;
        // A joined path of 512 characters or more falls back to the root: a root of 505 plus
        // "/openbios" makes 514, so the root itself is used.
        g_cfg.dir = joined.size() >= kDirMax ? g_cfg.root : joined;
        make_dirs(g_cfg.dir);
        platform_remove_stale_temporaries(g_cfg.root);
        platform_remove_stale_temporaries(g_cfg.dir);
        // The notice depends on the token, so savestate_set_disc_token has to be called before
        // savestate_configure, as savestate_boot_setup does.
        if (!g_cfg.disc_token.empty()) {
            const int n = count_legacy(g_cfg.dir);
            if (n > 0)
                std::printf("kelvane: %d savestate(s) in %s predate per-disc naming and are not listed; nothing in "
                            "them says which disc they were taken on, so rename with the disc token to use one.\n",
                            n, g_cfg.dir.c_str());
        }
        return;
    }
    g_cfg.dir = std::string(root).substr(0, kRootMax);
    make_dirs(g_cfg.dir);
    platform_remove_stale_temporaries(g_cfg.dir);
}

void savestate_set_disc_token(int disc) {
    g_cfg.disc_token.clear();
    // Zero or a negative number leaves the token empty, which gives the same names as those from
    // before per-disc naming.
    if (disc > 0) g_cfg.disc_token = "_disc" + std::to_string(disc);
}

// Drops the configuration and staged requests, but keeps the host hooks and the time source.
void savestate_reset() {
    savestate_trial_keep();
    g_cfg = SaveStateConfig{};
    g_req = SaveStateRequests{};
}

// The pointer refers to the configured string and must not be kept across a configure or reset.
const char* savestate_storage_dir() { return g_cfg.dir.c_str(); }
std::string savestate_slot_path(int slot) { return slot_file(slot, "pst", true); }
std::string savestate_thumb_path(int slot) { return slot_file(slot, "thumb", true); }

void savestate_set_host_hooks(const SavestateHostHooks* hooks) { g_host = hooks ? *hooks : SavestateHostHooks{}; }
const SavestateHostHooks& savestate_host_hooks() { return g_host; }
void savestate_host_before_save() {
    if (g_host.before_state_save) g_host.before_state_save();
}
void savestate_set_time_source(uint64_t (*now_ms)()) { g_now_ms = now_ms ? now_ms : steady_ms; }
uint64_t savestate_now_ms() { return g_now_ms(); }

void savestate_install_service() { savestate_install_service_hook(service_hook); }

void savestate_boot_setup(const char* state_dir, uint32_t entry_word, int disc_token) {
    savestate_reset();
    savestate_install_service();
    // Leaves the slots unconfigured after the reset, so save and load requests are refused.
    if (!entry_word) return;
    savestate_set_disc_token(disc_token);
    const CompiledModuleInfo* active = dispatch_module_info();
    const CompiledModule* open = dispatch_tables() ? dispatch_find_open_module() : nullptr;
    // The upper half of the 64-bit hash: 0x1122334455667788 gives 0x11223344. It is 0 when there
    // is no such module.
    const uint32_t legacy = open && open->info ? uint32_t(open->info->image_hash >> 32) : 0u;
    // The two folder names must stay the same as those savestate_migrate_legacy sorts into, or
    // migrated states would not be found.
    savestate_configure(state_dir, mem_bios_word_sum(), entry_word,
                        active && active->open_flag ? "openbios" : "scph1001", legacy);
    const char* env = std::getenv("PSX_LOAD_SLOT");
    if (!env || !*env) return;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise reject a good number.
    errno = 0;
    const long slot = std::strtol(env, &end, 10);
    // Refuses a value without digits, one with trailing text such as "3x", and one out of range.
    if (end == env || *end || errno || slot < 0 || slot >= kStateSlots) {
        std::fprintf(stderr, "kelvane: PSX_LOAD_SLOT=%s ignored: a slot is a number from 0 to %d\n", env,
                     kStateSlots - 1);
        return;
    }
    if (savestate_request_load(int(slot))) std::printf("kelvane: PSX_LOAD_SLOT=%d staged\n", int(slot));
}

// ---- migration -------------------------------------------------------------

void savestate_migrate_legacy(const char* root, uint32_t legacy_word) {
    if (!root || !*root) return;
    const std::string base = root;
    const std::string marker = base + "/.pst_bios_isolated";
    std::error_code ec;
    // The marker makes this a one-time step; files skipped then are not tried again while it
    // exists.
    if (fs::exists(marker, ec)) return;
    make_dirs(base);
    // The names are gathered before the first move, because what a directory walk shows is
    // unspecified when entries change under it.
    std::vector<fs::path> files;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && legacy_name(it->path().filename().string())) files.push_back(it->path());
    int moved = 0, skipped = 0;
    for (const fs::path& f : files) {
        const std::string sub = base + "/" + (carries_open_bios(f, legacy_word) ? "openbios" : "scph1001");
        make_dirs(sub);
        const fs::path target = fs::path(sub) / f.filename();
        std::error_code e2;
        // rename would silently replace an existing file, so a taken name is skipped and the old
        // file stays in the root.
        if (fs::exists(target, e2) || std::rename(f.c_str(), target.c_str()) != 0) {
            ++skipped;
        } else {
            ++moved;
        }
    }
    // Written after the moves: a run stopped halfway leaves no marker, and the next one handles
    // the files still in the root.
    char text[96];
    const int n = std::snprintf(text, sizeof text, "kelvane-pst-bios-isolated-v1\nmoved=%d\nskipped=%d\n", moved,
                                skipped);
    (void)platform_replace_file(marker, text, size_t(n));
    if (moved > 0 || skipped > 0)
        std::printf("kelvane: savestate BIOS isolate — migrated %d legacy .pst (skipped %d) under %s\n", moved,
                    skipped, base.c_str());
}

// ---- requests --------------------------------------------------------------

bool savestate_request_save(int slot) {
    if (!g_cfg.configured) {
        std::fprintf(stderr, "savestate: not configured\n");
        return false;
    }
    if (!slot_valid(slot)) return false;
    g_req.save_slot = slot;
    // Restarts the time limit even when the same slot is requested again while its save is
    // deferring.
    g_req.announced_slot = -1;
    g_req.pending = 1;
    // The operation and slot change at the request, but last_ok keeps the previous result until
    // generation goes up.
    g_req.last_is_load = 0;
    g_req.last_slot = slot;
    return true;
}

bool savestate_request_load(int slot) {
    if (!g_cfg.configured) {
        std::fprintf(stderr, "savestate: not configured\n");
        return false;
    }
    if (!slot_valid(slot)) return false;
    // Only loads need this scheduler; savestate_request_save does not ask for it.
    if (!kernel_hle_scheduler_on()) {
        std::fprintf(stderr, "savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot "
                             "load states.\n");
        return false;
    }
    g_req.load_slot = slot;
    // Makes the next safe point start a fresh wait instead of inheriting the time of a replaced
    // request.
    g_req.load_waiting = false;
    g_req.pending = 1;
    g_req.last_is_load = 1;
    g_req.last_slot = slot;
    return true;
}

int savestate_request_pending() { return g_req.pending; }

int savestate_resume_pc_ok(uint32_t pc) {
    // Zero fails, and so do addresses off a 4-byte boundary. The three fixed addresses are
    // exception vectors, refused even if the dispatcher could resume there.
    return pc != 0 && (pc & 3) == 0 && dispatch_pc_resumable(pc) && pc != 0x80000000u && pc != 0x80000080u &&
           pc != 0xBFC00180u;
}

// Candidates for the PC the guest restarts at after a load of this save.
// At a safe point (a hint) only the places the guest really stands count:
// the interpreter's resume PC, the hint, the context's PC. An older check's
// PC or the return address would restart it with registers from elsewhere
// in the function, so without one of those the capture waits.
uint32_t savestate_choose_resume_pc(const CpuContext* ctx, uint32_t hint) {
    if (hint != 0) {
        const uint32_t here[] = {irq_safe_point_kind() != 0 ? irq_interp_resume_pc() : 0u, hint, ctx ? ctx->pc : 0u};
        for (uint32_t pc : here)
            if (savestate_resume_pc_ok(pc)) return pc;
        return 0;
    }
    // Reached only with hint 0. The zero entries fail the check and are passed over. The first
    // valid address wins, so the order matters: the guest's own position comes before older or
    // indirect ones.
    const uint32_t candidates[] = {
        irq_safe_point_kind() != 0 ? irq_interp_resume_pc() : 0u,
        hint,
        ctx ? ctx->pc : 0u,
        irq_check_pc(),
        irq_last_check_pc(),
        0u,  // sticky PC: none in this program
        ctx ? ctx->gpr[31] : 0u,
    };
    for (uint32_t pc : candidates)
        if (savestate_resume_pc_ok(pc)) return pc;
    return 0;
}

void savestate_status_json(char* text, size_t capacity) {
    if (!text || !capacity) return;
    // Writes the members without surrounding braces, for the caller to place in an object. Text
    // beyond the capacity is cut off.
    std::snprintf(text, capacity, "\"generation\":%u,\"pending\":%d,\"last_ok\":%d,\"last_op\":\"%s\",\"last_slot\":%d",
                  g_req.generation, g_req.pending, g_req.last_ok, g_req.last_is_load ? "load" : "save",
                  g_req.last_slot);
}

void savestate_service_run(CpuContext* ctx, uint32_t hint) {
    // Runs on each call, even with a null context or nothing staged.
    savestate_trial_tick();
    if (!ctx) return;
    // A load's wait starts at the first safe point it meets, a save
    // deferring before it included.
    if (g_req.load_slot >= 0 && !g_req.load_waiting) {
        g_req.load_waiting = true;
        g_req.load_wait_ms = g_now_ms();
    }
    // The save goes first so that, with both staged, it captures the running machine before the
    // load replaces it. While it defers, the load is held back too.
    if (g_req.save_slot >= 0 && !service_save(ctx, hint)) return;
    if (g_req.load_slot >= 0) service_load(ctx, hint);
}

// ---- slot files ------------------------------------------------------------

bool savestate_slot_exists(int slot) {
    struct stat st;
    return slot_stat(slot, &st);
}

std::string savestate_slot_problem(int slot) {
    const std::string path = savestate_slot_path(slot);
    struct stat st {};
    // lstat looks at the link itself: if even that fails, nothing is reported and the slot has no
    // problem to show. The stat that follows goes through the link, so its failure means a broken
    // or unreadable target.
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ELOOP) return "a link loop";
        if (errno == ENOENT || errno == ENOTDIR) return "a link to nothing";
        return std::string("not readable (") + std::strerror(errno) + ")";
    }
    if (!S_ISREG(st.st_mode)) return platform_not_regular_reason(path);
    return st.st_size == 0 ? "0 bytes" : std::string();
}

bool savestate_slot_mtime(int slot, std::time_t* out) {
    struct stat st;
    const bool ok = slot_stat(slot, &st);
    // The time is set to 0 for an empty slot, so the caller never reads an unset value.
    if (out) *out = ok ? st.st_mtime : 0;
    return ok;
}

void savestate_fill_thumb(uint32_t* pixels, uint32_t disabled_pixel) {
    DisplayArea area{};
    gpu_get_display_area(&area);
    // A zero width or height falls back to 320 or 240. Each thumbnail pixel then takes one display
    // pixel without blending: at width 320, column 64 reads 64 * 320 / 128 = 160.
    const int w = area.width ? area.width : 320, h = area.height ? area.height : 240;
    for (int j = 0; j < kThumbHeight; ++j)
        for (int k = 0; k < kThumbWidth; ++k)
            pixels[j * kThumbWidth + k] =
                area.disabled ? disabled_pixel
                              : gpu_read_display_pixel(&area, k * w / kThumbWidth, j * h / kThumbHeight) |
                                    0xFF000000u;
}

int savestate_write_thumb(int slot) {
    const std::string path = savestate_thumb_path(slot);
    if (path.empty()) return 0;
    std::vector<uint8_t> file(kThumbBytes);
    // The tag is at byte 0, width at 4, height at 8 and pixels from 12. savestate_read_thumb uses
    // the same offsets, so both must change together.
    std::memcpy(file.data(), "PSTH", 4);
    const uint32_t dims[2] = {uint32_t(kThumbWidth), uint32_t(kThumbHeight)};
    std::memcpy(file.data() + 4, dims, 8);
    std::vector<uint32_t> px(size_t(kThumbWidth) * kThumbHeight);
    savestate_fill_thumb(px.data(), 0xFF000000u);
    std::memcpy(file.data() + 12, px.data(), px.size() * 4);
    return platform_replace_file(path, file.data(), file.size()) ? 1 : 0;
}

bool savestate_read_thumb(int slot, uint32_t* pixels, int width, int height) {
    // Nothing is scaled; the caller's buffer must have exactly the stored dimensions.
    if (!pixels || width != kThumbWidth || height != kThumbHeight) return false;
    const std::string path = savestate_thumb_path(slot);
    if (path.empty()) return false;
    uint64_t size = 0;
    const int fd = platform_open_regular(path, kThumbBytes, &size, nullptr);
    if (fd < 0) return false;
    std::vector<uint8_t> file(kThumbBytes);
    const int64_t got = platform_pread_all(fd, file.data(), kThumbBytes, 0);
    close(fd);
    if (got != int64_t(kThumbBytes)) return false;
    uint32_t dims[2];
    std::memcpy(dims, file.data() + 4, 8);
    if (std::memcmp(file.data(), "PSTH", 4) != 0 || dims[0] != uint32_t(kThumbWidth) ||
        dims[1] != uint32_t(kThumbHeight))
        return false;
    // The copy comes after the last check, so a refused file leaves the caller's pixels untouched.
    std::memcpy(pixels, file.data() + 12, kThumbBytes - 12);
    return true;
}
