/*
 * Applies the active mod plan to guest memory and to disc sectors as they are read, comparing
 * expected bytes before the first write. mod_build_lba_indexes sorts the plan's disc changes into
 * tables keyed by sector, which mod_sector_patch then consults, so the tables must be rebuilt
 * whenever the plan changes. Executable patches go in at the program's entry and again after a
 * savestate restore, with `exe_patch_state` in the shared ModManager steering both. A guard that
 * fails at the entry or in a sector stops that kind of change and leaves the player a notice,
 * which mod_take_last_run_notice hands over once.
 */
#include "mods/mod_patch.h"

#include "core/codepage.h"
#include "core/memory.h"
#include "mods/mod_manager.h"
#include "mods/services/mod_hooks.h"
#include "mods/services/mod_sector.h"
#include "mods/services/plugin_hooks.h"
#include "platform/file_read.h"
#include "platform/file_write.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <system_error>

namespace {

// Drops the top three address bits, so the MIPS cached and uncached views of a byte compare equal:
// 0x80010000 and 0xA0010000 both become 0x00010000.
constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
constexpr uint64_t kRawSector = 2352;
constexpr uint64_t kUserSector = 2048;
// Sync, header and subheader before a Mode 2 Form 1 sector's user data.
constexpr size_t kForm1UserOffset = 24;

bool sector_view_raw(uint32_t target) { return target == PATCH_TARGET_DISC_RAW; }

// `last` is inclusive. The counter is 64 bits wide and stops at UINT32_MAX, so the cast to the
// 32-bit key cannot wrap round to sector 0.
void index_range(ModSectorIndex& index, uint64_t first, uint64_t last, size_t entry) {
    for (uint64_t lba = first; lba <= last && lba <= UINT32_MAX; ++lba) index[uint32_t(lba)].push_back(entry);
}

constexpr const char* kNoticeName = "last_run_notice.txt";
constexpr uint64_t kNoticeMaxBytes = 4096;

// A guard that stops the plan's changes is told to the player, not only to
// the console: a toast now, and a note in the store that the launcher shows
// at its next start. `what` is "disc" or "code".
void tell_stopped(ModManager& m, const std::string& package_id, const char* what) {
    const ModManifest* manifest = mod_current_manifest(m, package_id);
    const std::string name = manifest && !manifest->name.empty() ? manifest->name : package_id;
    const bool disc = std::strcmp(what, "disc") == 0;
    const std::string text = "Mod \"" + name + "\" does not match this game's " + what + ": mod changes to the " +
                             (disc ? "disc" : "game's code") +
                             " were stopped (another mod may change the same bytes).";
    // The toast holds 63 bytes: the name is cut (at a character) to fit.
    const std::string head = std::string("Mod ") + what + " changes off: ";
    std::string shown = name;
    const size_t room = 63 - head.size();
    if (shown.size() > room) {
        // `shown[cut]` is the first byte to be dropped. If it is a UTF-8 continuation byte
        // (10xxxxxx), the cut moves back to the character's lead byte. For "disc" the room is 63 -
        // 22 = 41; a two-byte character at bytes 40 and 41 is dropped whole, leaving 40 bytes.
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
        shown.resize(cut);
    }
    const std::string toast = head + shown;
    if (plugin_host_calls().toast) plugin_host_calls().toast(toast.c_str(), 8000);
    // Without a store directory there is nowhere to keep the note, and the toast is all the player
    // gets.
    if (m.root.empty()) return;
    std::string error;
    if (!platform_replace_file(m.root / kNoticeName, text + "\n", &error))
        std::fprintf(stderr, "kelvane: could not keep the mod notice: %s\n", error.c_str());
}

const std::vector<size_t>* entries_at(const ModSectorIndex& index, uint32_t lba) {
    const auto it = index.find(lba);
    return it == index.end() ? nullptr : &it->second;
}

// Writes every main_exe patch in plan order; how many were written.
size_t write_exe_patches(const ModPlan& plan) {
    size_t written = 0;
    for (const ModPatch& p : plan.patches) {
        if (p.target != PATCH_TARGET_MAIN_EXE) continue;
        mod_write_patch(p);
        ++written;
    }
    return written;
}

// Patches one sector in one view, raw or user data. `length` must be that view's sector size,
// because `lba * length` is what turns the sector number into the offsets used by the plan: user
// sector 10 covers 20480 up to 22528.
void sector_pass(ModManager& m, uint32_t lba, bool raw, uint8_t* buffer, size_t length) {
    const ModPlan& plan = m.active_plan;
    const std::vector<size_t>* patches = entries_at(raw ? m.patch_raw_index : m.patch_user_index, lba);
    const std::vector<size_t>* overlays = entries_at(raw ? m.overlay_raw_index : m.overlay_user_index, lba);
    if (!patches && !overlays) return;
    const uint64_t start = uint64_t(lba) * length, end = start + length;
    const uint32_t view = raw ? PATCH_TARGET_DISC_RAW : PATCH_TARGET_DISC_USER;
    // Requires the whole guard to lie in this sector, which keeps the comparisons and copies below
    // inside the buffer.
    const auto in_sector = [&](const ModPatch& p) {
        return p.target == view && p.address >= start && p.address + p.expected.size() <= end;
    };
    if (patches) {
        // Every patch of the sector is guarded before any is written.
        for (const size_t i : *patches) {
            const ModPatch& p = plan.patches[i];
            if (!in_sector(p)) continue;
            if (std::memcmp(buffer + (p.address - start), p.expected.data(), p.expected.size()) == 0) continue;
            std::fprintf(stderr,
                         "kelvane: disc mod plan %s rejected at LBA %u+%zu (expected-byte guard failed; disc overlay "
                         "disabled)\n",
                         plan.plan_id.c_str(), lba, size_t(p.address - start));
            // While this is set, mod_sector_patch returns at once for later sectors. Returning
            // here also skips this sector's overlays; sectors already handed out keep their
            // changes.
            m.disc_patching_disabled = true;
            tell_stopped(m, p.package_id, "disc");
            return;
        }
        for (const size_t i : *patches) {
            const ModPatch& p = plan.patches[i];
            if (!in_sector(p)) continue;
            uint8_t* at = buffer + (p.address - start);
            if (p.pieces.empty()) {
                std::memcpy(at, p.replace.data(), p.replace.size());
            } else {
                // Only the pieces are written, so the guarded bytes between them keep what the
                // buffer holds.
                for (const ModPatchPiece& piece : p.pieces)
                    std::memcpy(at + piece.offset, piece.bytes.data(), piece.bytes.size());
            }
        }
    }
    if (overlays) {
        // Overlays come after patches and win where both touch a byte. Each is clipped to the
        // sector: 100 bytes at user offset 2000, seen from sector 1 (2048 to 4096), give from 2048
        // and to 2100, so 52 bytes starting at payload byte 48 go to the buffer's start.
        for (const size_t j : *overlays) {
            const ModDiscOverlay& o = plan.overlays[j];
            const uint64_t from = std::max(o.offset, start);
            const uint64_t to = std::min(o.offset + o.payload.size(), end);
            if (from >= to) continue;
            std::memcpy(buffer + (from - start), o.payload.data() + (from - o.offset), size_t(to - from));
        }
    }
}

}  // namespace

void mod_build_lba_indexes() {
    ModManager& m = mod_manager();
    m.patch_raw_index.clear();
    m.patch_user_index.clear();
    m.overlay_raw_index.clear();
    m.overlay_user_index.clear();
    const ModPlan& plan = m.active_plan;
    for (size_t i = 0; i < plan.patches.size(); ++i) {
        const ModPatch& p = plan.patches[i];
        if (p.target == PATCH_TARGET_MAIN_EXE) continue;
        const uint64_t size = sector_view_raw(p.target) ? kRawSector : kUserSector;
        ModSectorIndex& index = sector_view_raw(p.target) ? m.patch_raw_index : m.patch_user_index;
        // One sector is enough, since the manifest reader refuses disc patches that cross a
        // boundary. Entries are added in plan order, which sector_pass keeps when writing.
        index_range(index, p.address / size, p.address / size, i);
    }
    for (size_t j = 0; j < plan.overlays.size(); ++j) {
        const ModDiscOverlay& o = plan.overlays[j];
        // An empty payload has no last byte, and the `- 1` below would name the byte before it.
        if (o.payload.empty()) continue;
        const bool raw = sector_view_raw(o.target);
        const uint64_t size = raw ? kRawSector : kUserSector;
        // The last byte decides the last sector: 2048 bytes at user offset 0 end at byte 2047,
        // sector 0, where the plain end would wrongly add sector 1.
        index_range(raw ? m.overlay_raw_index : m.overlay_user_index, o.offset / size,
                    (o.offset + o.payload.size() - 1) / size, j);
    }
}

void mod_install_patch_hooks() {
    mod_set_exe_patcher(mod_exe_patch_at_entry);
    // The patcher acts at the entry only; the dispatcher calls it nowhere else.
    mod_set_exe_patch_entry(mod_manager().entry_pc);
    mod_set_sector_patcher(mod_sector_patch);
}

// Writes without checking any guard, so callers must have decided that already. Bytes go to the
// guest address as given, while the code-written mark takes the masked address and covers just the
// spans written.
void mod_write_patch(const ModPatch& patch) {
    const uint32_t address = uint32_t(patch.address);
    if (patch.pieces.empty()) {
        for (size_t i = 0; i < patch.replace.size(); ++i) mem_write8(address + uint32_t(i), patch.replace[i]);
        mem_mark_code_written(address & kPhysMask, uint32_t(patch.replace.size()));
        return;
    }
    for (const ModPatchPiece& piece : patch.pieces) {
        const uint32_t at = address + uint32_t(piece.offset);
        for (size_t i = 0; i < piece.bytes.size(); ++i) mem_write8(at + uint32_t(i), piece.bytes[i]);
        mem_mark_code_written(at & kPhysMask, uint32_t(piece.bytes.size()));
    }
}

// Accepts memory that is either original or already patched, as a savestate may hold both. If a
// patch turns 0x10 into 0x20, either value passes and 0x30 fails. The map is filled from the whole
// plan first, so where patches overlap it holds the last one's byte.
bool mod_check_exe_guard(uint32_t* failing_address) {
    const ModPlan& plan = mod_manager().active_plan;
    std::map<uint32_t, uint8_t> written;
    for (const ModPatch& p : plan.patches) {
        if (p.target != PATCH_TARGET_MAIN_EXE) continue;
        const uint32_t address = uint32_t(p.address);
        if (p.pieces.empty()) {
            for (size_t i = 0; i < p.replace.size(); ++i) written[address + uint32_t(i)] = p.replace[i];
        } else {
            for (const ModPatchPiece& piece : p.pieces)
                for (size_t i = 0; i < piece.bytes.size(); ++i)
                    written[address + uint32_t(piece.offset + i)] = piece.bytes[i];
        }
    }
    for (const ModPatch& p : plan.patches) {
        if (p.target != PATCH_TARGET_MAIN_EXE) continue;
        for (size_t i = 0; i < p.expected.size(); ++i) {
            const uint32_t at = uint32_t(p.address) + uint32_t(i);
            const uint8_t have = uint8_t(mem_read8(at));
            if (have == p.expected[i]) continue;
            const auto w = written.find(at);
            if (w != written.end() && w->second == have) continue;
            if (failing_address) *failing_address = at;
            return false;
        }
    }
    return true;
}

void mod_exe_patch_at_entry(uint32_t pc) {
    ModManager& m = mod_manager();
    // `entry_pc` is compared with a masked pc, so it has to be kept in physical form. The pending
    // test makes this a one-time step.
    if (!m.open || m.exe_patch_state != EXE_PATCH_PENDING || (pc & kPhysMask) != m.entry_pc) return;
    // The BIOS has loaded the executable and is about to enter it.
    const ModPlan& plan = m.active_plan;
    // The guards of the whole plan are tested before the first write, so a rejected plan leaves
    // the executable untouched rather than half patched.
    for (const ModPatch& p : plan.patches) {
        if (p.target != PATCH_TARGET_MAIN_EXE) continue;
        for (size_t i = 0; i < p.expected.size(); ++i) {
            const uint32_t at = uint32_t(p.address) + uint32_t(i);
            if (uint8_t(mem_read8(at)) == p.expected[i]) continue;
            std::fprintf(stderr,
                         "kelvane: mod plan %s rejected at 0x%08X (expected-byte guard failed; booting unmodified)\n",
                         plan.plan_id.c_str(), at);
            m.exe_patch_state = EXE_PATCH_REJECTED;
            tell_stopped(m, p.package_id, "code");
            return;
        }
    }
    write_exe_patches(plan);
    m.exe_patch_state = EXE_PATCH_APPLIED;
    if (!plan.patches.empty()) {
        std::printf("kelvane: applied mod plan %s\n", plan.plan_id.c_str());
        std::fflush(stdout);
    }
}

void mod_reapply_after_restore() {
    ModManager& m = mod_manager();
    if (!m.open || !m.active_plan.valid || m.exe_patch_state == EXE_PATCH_REJECTED) return;
    const ModPlan& plan = m.active_plan;
    if (m.exe_patch_state == EXE_PATCH_PENDING) {
        uint32_t failing = 0;
        // A failure here leaves the state pending, so a later entry or restore tests the guards
        // again.
        if (!mod_check_exe_guard(&failing)) {
            std::fprintf(stderr,
                         "kelvane: mod plan %s rejected after savestate restore at 0x%08X (expected-byte guard "
                         "failed)\n",
                         plan.plan_id.c_str(), failing);
            return;
        }
    }
    // Rewritten without a guard once applied: the loaded RAM may come from a
    // moment before they were written.
    const size_t written = write_exe_patches(plan);
    m.exe_patch_state = EXE_PATCH_APPLIED;
    if (written > 0) {
        std::printf("kelvane: reapplied mod plan %s after savestate restore\n", plan.plan_id.c_str());
        std::fflush(stdout);
    }
}

void mod_sector_patch(uint32_t lba, int raw, uint8_t* buffer, size_t length) {
    ModManager& m = mod_manager();
    if (!m.open || !m.disc_patching_enabled || m.disc_patching_disabled || !buffer || length == 0) return;
    // In a raw sector, byte 15 is the mode and bit 0x20 of byte 18 marks Form 2, which has a
    // different data layout. The length test comes first, so those bytes are read only from a
    // buffer of at least 24 + 2048 = 2072 bytes.
    const bool form1 = raw == 1 && length >= kForm1UserOffset + kUserSector && buffer[15] == 2 && !(buffer[18] & 0x20);
    sector_pass(m, lba, raw == 1, buffer, length);
    // The user data of a Mode 2 Form 1 sector read raw receive what a
    // user-data read of it would.
    if (form1 && !m.disc_patching_disabled) sector_pass(m, lba, false, buffer + kForm1UserOffset, kUserSector);
}

// Does not clear `disc_patching_disabled`, so a failed guard keeps disc changes off even after
// this call.
void mod_enable_disc_patching() { mod_manager().disc_patching_enabled = true; }

const std::filesystem::path& mod_boot_disc_path() { return mod_manager().boot_disc_path; }

std::string mod_take_last_run_notice() {
    const ModManager& m = mod_manager();
    if (m.root.empty()) return {};
    const std::filesystem::path path = m.root / kNoticeName;
    std::string text;
    if (!platform_read_text_file(path, kNoticeMaxBytes, &text, nullptr)) return {};
    // Told once: the next start has nothing to say unless that run said so.
    std::error_code ec;
    // A failed removal is ignored; the note is still returned, and would be told again at the next
    // start.
    std::filesystem::remove(path, ec);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}
