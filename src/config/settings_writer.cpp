/*
 * Turns a UserSettings into TOML text and stores it, and can also change one boolean in an
 * existing file. A full write builds all the text in memory, checks it line by line for values
 * TOML cannot hold, and only then hands it to cfg_replace_file, so a refusal before that point
 * leaves the old file untouched. The single-key update works on the file's own lines instead,
 * using the same small line tests for headers, blanks and assignments. Both paths stop when a file
 * is there but cannot be read.
 */
#include "config/file_replace.h"
#include "config/settings.h"
#include "config/toml_file.h"
#include "platform/file_write.h"

#include <fmt/format.h>

#include <vector>

namespace fs = std::filesystem;

namespace {

// A TOML basic string that always reads back as `s`.
std::string quoted(const std::string& s) { return cfg_toml_quote(s); }

// The generic form separates folders with '/', so a Windows path is written without backslash
// separators that would need escaping.
std::string quoted_path(const fs::path& p) { return quoted(p.generic_string()); }

// TOML accepts only these lowercase words as booleans; 1 or 0 would read back as an integer.
const char* boolean(bool b) { return b ? "true" : "false"; }

// Collects the file's text in order. The prefix given to line() must already hold the key, its
// padding and the '=', and the value must already be in TOML form, since nothing is quoted or
// escaped here.
class Writer {
public:
    void line(const std::string& prefix, const std::string& value) { text_ += prefix + value + "\n"; }
    void raw(const std::string& s) { text_ += s; }
    // The leading newline leaves a blank line before each header.
    void section(const char* name) { text_ += fmt::format("\n[{}]\n", name); }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// These four map stored numbers to the words used in the file. Each has a fallback for numbers it
// does not know: an unexpected renderer becomes "software", fmv filter "bicubic", crt filter
// "raw".
const char* renderer_word(int32_t v) { return v == 2 ? "vulkan" : v == 1 ? "opengl" : "software"; }
const char* fmv_word(int32_t v) { return v == 0 ? "nearest" : v == 1 ? "bilinear" : v == 2 ? "sharp" : "bicubic"; }
const char* crt_word(int32_t v) { return v == 1 ? "crt" : v == 2 ? "composite" : v == 3 ? "trinitron" : "raw"; }
// Works by sign: -1 gives "adaptive", 0 "immediate", and 1, 2 or more all give "on", so the exact
// positive number is not kept.
const char* vsync_word(int32_t v) { return v == 0 ? "immediate" : v < 0 ? "adaptive" : "on"; }

// Keys come out in the fixed order of the calls below. A key must be written after its own
// section() call, because TOML assigns it to the last header above it.
std::string settings_text(const UserSettings& s) {
    Writer w;
    w.raw("# kelvane user settings - written by the launcher. Safe to hand-edit.\n");
    w.raw("# Overrides the bundled game.toml; the command line overrides this file.\n");
    w.section("video");
    // The three helpers test `has` themselves, so an absent setting leaves no line and callers
    // need no check of their own.
    auto b = [&](const char* prefix, const SettingValue<bool>& v) {
        if (v.has) w.line(prefix, boolean(v.value));
    };
    auto i = [&](const char* prefix, const SettingValue<int32_t>& v) {
        if (v.has) w.line(prefix, std::to_string(v.value));
    };
    auto word = [&](const char* prefix, const SettingValue<int32_t>& v, const char* (*name)(int32_t)) {
        if (v.has) w.line(prefix, quoted(name(v.value)));
    };
    word("renderer          = ", s.renderer, renderer_word);
    i("supersampling     = ", s.supersampling);
    i("window_width      = ", s.window_width);
    b("antialiasing      = ", s.antialiasing);
    // A lambda without captures converts to the plain function pointer that `word` takes. Any
    // number but 0 counts as bilinear.
    word("texture_filtering = ", s.texture_filtering, [](int32_t v) { return v == 0 ? "nearest" : "bilinear"; });
    word("fmv_filter        = ", s.fmv_filter, fmv_word);
    b("geometry_correction   = ", s.geometry_correction);
    b("perspective_texturing = ", s.perspective_texturing);
    word("crt_filter        = ", s.crt_filter, crt_word);
    b("auto_skip_fmv     = ", s.auto_skip_fmv);
    b("fast_boot         = ", s.fast_boot);
    b("bios_hle          = ", s.bios_hle);
    i("fullscreen        = ", s.fullscreen);
    b("low_latency_input = ", s.low_latency_input);
    word("vsync             = ", s.vsync, vsync_word);
    b("frame_interpolation = ", s.frame_interpolation);
    i("frame_interpolation_fps = ", s.frame_interpolation_fps);
    // The two halves share one flag and are stored as one string: 16 and 9 give "16:9".
    if (s.has_aspect_ratio) w.line("aspect_ratio      = ", quoted(fmt::format("{}:{}", s.aspect_w, s.aspect_h)));
    b("adaptive_view     = ", s.adaptive_view);
    b("rewind            = ", s.rewind);
    i("rewind_depth      = ", s.rewind_depth);
    i("rewind_interval   = ", s.rewind_interval);

    w.section("audio");
    i("frequency = ", s.frequency);
    b("spu_hq = ", s.spu_hq);

    // Unlike video and audio, whose headers are always written, this header appears only when a
    // key will follow it.
    if (s.rewind_pad.has || s.save_state_menu_pad.has) {
        w.section("hotkeys");
        i("rewind_pad = ", s.rewind_pad);
        i("save_state_menu_pad = ", s.save_state_menu_pad);
    }
    if (s.skip_launcher.has) w.raw(fmt::format("\n[launcher]\nskip_launcher = {}\n", boolean(s.skip_launcher.value)));
    // An empty name or address counts as absent, even with its flag set.
    const bool name = s.player_name.has && !s.player_name.value.empty();
    const bool lobby = s.lobby_url.has && !s.lobby_url.value.empty();
    if (name || lobby) {
        w.section("netplay");
        if (name) w.line("player_name = ", quoted(s.player_name.value));
        if (lobby) w.line("lobby_url = ", quoted(s.lobby_url.value));
    }
    if (s.bios_path.has) w.raw("\n[bios]\npath = " + quoted_path(s.bios_path.value) + "\n");
    if (s.disc_path.has || s.disc_selected.has) {
        w.section("disc");
        if (s.disc_path.has) w.line("path = ", quoted_path(s.disc_path.value));
        i("selected = ", s.disc_selected);
    }
    if (s.memcard_dir.has || s.card1.has || s.card2.has || s.enable1.has || s.enable2.has) {
        w.section("memcard");
        if (s.memcard_dir.has) w.line("dir     = ", quoted_path(s.memcard_dir.value));
        if (s.card1.has) w.line("card1   = ", quoted_path(s.card1.value));
        if (s.card2.has) w.line("card2   = ", quoted_path(s.card2.value));
        b("enable1 = ", s.enable1);
        b("enable2 = ", s.enable2);
    }
    // Any one flag of any seat is enough to need the section header.
    bool any_seat = false;
    for (size_t n = 0; n < kSettingsSeats; ++n)
        any_seat = any_seat || s.has_device[n] || s.has_mode[n] || s.has_pad_deadzone[n];
    if (any_seat || s.deadzone.has || s.multitap.has || s.multitap_analog.has) {
        w.section("controller");
        for (size_t n = 0; n < kSettingsSeats; ++n) {
            // Index 0 gives "p1" and index 4 gives "p5". The single-character arithmetic holds
            // only up to nine seats.
            const std::string p = {'p', char('1' + n)};
            if (s.has_device[n]) w.line(p + "_device = ", quoted(s.device[n]));
            if (s.has_mode[n]) w.line(p + "_mode   = ", quoted(s.mode[n] == 2 ? "digital" : "analog"));
            if (s.has_pad_deadzone[n]) w.line(p + "_deadzone = ", std::to_string(s.pad_deadzone[n]));
        }
        b("multitap  = ", s.multitap);
        b("multitap_analog = ", s.multitap_analog);
        // Only the section-wide value: the reader gives it to every seat
        // without its own, so writing seat 1's here would hand seat 1's
        // deadzone to seats 2 to 5 at the next start.
        i("deadzone  = ", s.deadzone);
    }
    if (s.language.has) {
        w.section("localization");
        w.line("language = ", quoted(s.language.value));
    }
    if (s.quillow_mode.has || s.quillow_extra_early.has || s.quillow_extra_late.has) {
        w.section("quillow_timing");
        if (s.quillow_mode.has) w.line("mode = ", quoted(s.quillow_mode.value));
        i("extra_early = ", s.quillow_extra_early);
        i("extra_late = ", s.quillow_extra_late);
    }
    return w.text();
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

size_t skip_blanks(const std::string& s, size_t i = 0) {
    while (i < s.size() && is_blank(s[i])) ++i;
    return i;
}

bool is_header(const std::string& line) {
    size_t i = skip_blanks(line);
    return i < line.size() && line[i] == '[';
}

// A comment line counts as content; only empty lines and lines of blanks do not.
bool has_content(const std::string& line) { return skip_blanks(line) < line.size(); }

}  // namespace

namespace {

// The first value of `text` a TOML file cannot hold, named by its section
// and key (empty when every value can be read back).
std::string unwritable_value(const std::string& text) {
    // Keeps the whole header line, brackets included, so a message starts like "[netplay]
    // player_name: ".
    std::string section;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        // For a last line without a newline this lands past the end of the text, which ends the
        // loop.
        start = end + 1;
        if (is_header(line)) section = line;
        const std::string problem = cfg_toml_value_problem(line);
        if (problem.empty()) continue;
        const size_t eq = line.find('=');
        std::string key = line.substr(0, eq == std::string::npos ? 0 : eq);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        // Counted within the value, as the player knows it.
        const size_t quote = line.find('"');
        // Drops everything up to the opening quote, so the second check counts from the first
        // character of the value and not from the start of the line.
        const std::string value = quote == std::string::npos ? line : line.substr(quote + 1);
        return section + " " + key + ": " + cfg_toml_value_problem(value);
    }
    return {};
}

}  // namespace

bool cfg_write_settings(const fs::path& path, const UserSettings& s, std::string* why) {
    // Returns false so that each failure can be reported and left in one statement; a null `why`
    // just drops the reason.
    auto refuse = [why](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    // A device, a FIFO, a socket or a folder there is named as what it is
    // (it could not be read either).
    if (const char* refusal = platform_write_refusal(path.c_str()))
        return refuse(std::string(refusal) + " and the settings are not kept");
    // A file that is there but could not be read (or no longer parses) is
    // the player's: it is never replaced by what this run knows.
    std::error_code exists_ec;
    // exists() also returns false when the lookup itself fails, so the error code is tested too.
    // Otherwise a file that could not be examined would pass for a missing one and be replaced.
    if (fs::exists(path, exists_ec) || exists_ec) {
        if (exists_ec) return refuse("it cannot be looked at (" + exists_ec.message() + ")");
        if (cfg_load_settings(path).parse_failed) return refuse("the file there could not be read, so it is left as it is");
    }
    // A value TOML cannot hold would cost every setting at the next start:
    // nothing is written that cannot be read back.
    const std::string text = settings_text(s);
    if (const std::string bad = unwritable_value(text); !bad.empty())
        return refuse(bad + "; TOML files must be UTF-8, so the file is kept as it was");
    if (path.has_parent_path()) {
        std::error_code ec;
        // The error is not acted on here; the outcome is decided by the replace below.
        fs::create_directories(path.parent_path(), ec);
    }
    std::string failed;
    if (!cfg_replace_file(path, text, &failed)) {
        const std::string p = path.string();
        // Strips a leading "path: " from the message. With the path "/a/s.toml", "/a/s.toml: disk
        // full" loses 9 + 2 characters and becomes "disk full".
        if (failed.rfind(p + ": ", 0) == 0) failed.erase(0, p.size() + 2);
        return refuse(failed + "; the file is kept as it was");
    }
    return true;
}

// Matching the key's text is not enough: what follows must be '=' after optional blanks. So
// "multitap" does not match "multitap_analog = true", where '_' comes next. A quoted key must
// close with the same quote character that opened it.
bool cfg_line_sets_key(const std::string& line, const std::string& key) {
    if (key.empty()) return false;
    size_t i = skip_blanks(line);
    if (line.compare(i, key.size(), key) == 0) {
        i += key.size();
    } else if (i < line.size() && (line[i] == '"' || line[i] == '\'') &&
               line.compare(i + 1, key.size(), key) == 0 && i + 1 + key.size() < line.size() &&
               line[i + 1 + key.size()] == line[i]) {
        i += key.size() + 2;
    } else {
        return false;
    }
    i = skip_blanks(line, i);
    return i < line.size() && line[i] == '=';
}

std::string cfg_section_header_name(const std::string& line) {
    size_t open = line.find('[');
    size_t close = line.find(']');
    // At least one character must lie between the brackets: "[]" has close = open + 1 and gives
    // empty, "[a]" has close = open + 2 and gives "a". For "[[x]]" the result is "[x", so an array
    // of tables does not pass for a plain section.
    if (open == std::string::npos || close == std::string::npos || close < open + 2) return {};
    return line.substr(open + 1, close - open - 1);
}

// Splits the file into lines, finds the first [controller] section, and sets the key inside it or
// appends the section at the end. A missing file is treated as empty text, so the update creates
// it.
bool cfg_update_settings(const fs::path& path, const std::string& key, bool value) {
    if (key.empty()) return false;
    std::string text;
    std::error_code ec;
    if (fs::exists(path, ec)) {
        // A file that is there but cannot be read must not be replaced by a
        // near-empty one.
        std::optional<std::string> read = cfg_read_text_file(path);
        if (!read) return false;
        text = std::move(*read);
    } else if (ec) {
        // The lookup failed, so it is unknown whether a file is there; writing now could replace
        // one.
        return false;
    }
    const std::string new_line = key + " = " + boolean(value);

    std::vector<std::string> lines;
    // "a\nb" and "a\nb\n" both split into two lines, so the original text is consulted again when
    // joining to restore the last newline.
    for (size_t start = 0; start < text.size();) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string l = text.substr(start, end - start);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(std::move(l));
        start = nl == std::string::npos ? text.size() : nl + 1;
    }

    // The value lines.size() stands for "no such section".
    size_t header = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (is_header(lines[i]) && cfg_section_header_name(lines[i]) == "controller") {
            header = i;
            break;
        }
    }

    std::string out;
    if (header < lines.size()) {
        // `end` is one past the section's last line: the next header or the end of the file. The
        // same key in another section is therefore never touched.
        size_t end = header + 1;
        while (end < lines.size() && !is_header(lines[end])) ++end;
        // Replace the first assignment and drop any later ones, so the
        // section never sets the key twice.
        bool replaced = false;
        // The index does not advance after an erase, because the next line has moved into its
        // place; `end` shrinks with it to keep the following section out of reach.
        for (size_t i = header + 1; i < end;) {
            if (cfg_line_sets_key(lines[i], key)) {
                if (!replaced) {
                    lines[i] = new_line;
                    replaced = true;
                    ++i;
                } else {
                    lines.erase(lines.begin() + long(i));
                    --end;
                }
            } else {
                ++i;
            }
        }
        if (!replaced) {
            // Finds the last non-blank line of the section, so the new key goes above the blank
            // lines that separate it from the next header. With the header at 0, a key at 1, a
            // blank at 2 and the next header at 3, it is inserted at 2. In an empty section it
            // goes right below the header.
            size_t after = header;
            for (size_t i = header + 1; i < end; ++i)
                if (has_content(lines[i])) after = i;
            lines.insert(lines.begin() + long(after + 1), new_line);
        }
        for (size_t i = 0; i < lines.size(); ++i) {
            out += lines[i];
            if (i + 1 < lines.size() || (!text.empty() && text.back() == '\n')) out += '\n';
        }
    } else {
        out = text;
        // Ends an unfinished last line first; otherwise the newline meant as a blank separator
        // would only close that line.
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += "\n[controller]\n" + new_line + "\n";
    }
    return cfg_replace_file(path, out);
}
