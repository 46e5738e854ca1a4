#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "config/toml_file.h"
#include "platform/file_read.h"
#include "xlate/xlate.h"

namespace fs = std::filesystem;

namespace {

// What all table files of one load may hold together. The TOML reader
// takes about a second per megabyte of tables (and some thirty times the
// text in memory), so this keeps start-up's load well under a second; a
// file that does not fit in what is left is not read at all.
constexpr uint64_t kTableBudgetBytes = 512ull << 10;

// The one place a table file becomes TOML: read through the checked file
// road, at most `max_bytes` (counted off `*read` once read), then parsed.
// nullopt when the file is refused (the reason in `error`) or is not TOML
// (`error` empty: such files are skipped without a word).
std::optional<toml::value> xlate_read_toml(const fs::path& path, uint64_t max_bytes, uint64_t* read,
                                           std::string* error) {
    std::string text;
    if (!platform_read_text_file(path, max_bytes, &text, error)) return std::nullopt;
    *read = text.size();
    try {
        return cfg_parse_toml_text(text, path.string(), max_bytes);
    } catch (const CfgTomlRefused& e) {
        *error = e.what();
    } catch (const std::exception&) {
        error->clear();
    }
    return std::nullopt;
}

// Find-or readers: an absent key or one of the wrong type gives the default.
const toml::value* find(const toml::value& t, const std::string& key) {
    const auto& table = t.as_table();
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

std::string str_or(const toml::value& t, const std::string& key, const std::string& def = "") {
    const toml::value* v = find(t, key);
    return v && v->is_string() ? v->as_string().str : def;
}

int64_t int_or(const toml::value& t, const std::string& key, int64_t def) {
    const toml::value* v = find(t, key);
    return v && v->is_integer() ? v->as_integer() : def;
}

bool has(const toml::value& t, const std::string& key) { return find(t, key) != nullptr; }

int32_t low32(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

// The language key, else "en"; nullopt when neither is present. An empty
// choice is returned as it is (the caller skips it).
std::optional<std::string> pick_text(const toml::value& t, const std::string& lang) {
    if (has(t, lang)) return str_or(t, lang);
    if (has(t, "en")) return str_or(t, "en");
    return std::nullopt;
}

int32_t term_kind(const std::string& word) {
    if (word == "ffff" || word == "FFFF") return XLATE_TERM_FFFF;
    if (word == "none") return XLATE_TERM_NONE;
    return XLATE_TERM_NUL;
}

struct LoadCounts {
    size_t entries = 0, labels = 0, patches = 0, files = 0;
};

void read_entry(XlateState& s, const toml::value& e, LoadCounts& n) {
    const std::vector<uint8_t> src = xlate_hex_bytes(str_or(e, "src_hex"));
    if (src.empty()) return;
    const std::optional<std::string> text = pick_text(e, s.language);
    if (!text || text->empty()) return;
    const int32_t term = term_kind(str_or(e, "term", "nul"));
    const uint32_t ram_addr = uint32_t(low32(int_or(e, "ram_addr", 0)));
    if (ram_addr != 0) s.inplace.push_back({ram_addr, src, *text, term, false});
    s.table[xlate_key_hash(src.data(), src.size())] = {*text, term};
    s.source_first[src[0]] = 1;
    if (src.size() > 1)
        s.source_second[src[1]] = 1;
    else
        std::fill(std::begin(s.source_second), std::end(s.source_second), uint8_t(1));
    ++n.entries;
}

void read_glyph_label(XlateState& s, const toml::value& e, LoadCounts& n) {
    if (!has(e, "addr") || !has(e, "src_hex")) return;
    std::vector<uint8_t> src = xlate_hex_bytes(str_or(e, "src_hex"));
    if (src.empty()) return;
    const std::optional<std::string> label = pick_text(e, s.language);
    if (!label || label->empty()) return;
    const uint32_t addr = uint32_t(low32(int_or(e, "addr", 0)));
    const uint32_t width = uint32_t(low32(int_or(e, "width", int64_t(src.size()))));
    if (addr == 0 || width == 0 || width < src.size()) return;
    s.glyph_labels.push_back({addr, width, std::move(src), *label, false});
    ++n.labels;
}

void read_vram_patch(XlateState& s, const toml::value& e, LoadCounts& n) {
    if (!has(e, "src_hex")) return;
    const int32_t x = low32(int_or(e, "x", -1)), y = low32(int_or(e, "y", -1));
    const int32_t w = low32(int_or(e, "w", 0)), h = low32(int_or(e, "h", 0));
    // In 64 bits so that huge sizes cannot wrap past the checks.
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || int64_t(x) + w > 1024 || int64_t(y) + h > 512) return;
    std::vector<uint16_t> expected = xlate_hex_words(str_or(e, "src_hex"));
    const std::string key = s.language + "_hex";
    std::vector<uint16_t> replacement = xlate_hex_words(has(e, key) ? str_or(e, key) : str_or(e, "en_hex"));
    const size_t count = size_t(w) * size_t(h);
    if (expected.size() != count || replacement.size() != count) return;
    s.vram_patches.push_back({x, y, w, h, std::move(expected), std::move(replacement), 0});
    ++n.patches;
}

void read_separator(XlateState& s, const toml::value& e, LoadCounts&) {
    const uint32_t addr = uint32_t(low32(int_or(e, "addr", 0)));
    if (addr != 0) s.separators.push_back({addr, false});
}

using ElementReader = void (*)(XlateState&, const toml::value&, LoadCounts&);

// One array of tables; an element that is not a table is reported with the
// file's name and skipped, so one typo does not cost the rest.
void read_array(XlateState& s, const toml::value& root, const char* name, ElementReader reader, const fs::path& file,
                LoadCounts& n) {
    const toml::value* arr = find(root, name);
    if (!arr || !arr->is_array()) return;
    const toml::array& items = arr->as_array();
    for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i].is_table()) {
            std::fprintf(stderr, "[xlate] %s: %s element %zu is not a table; skipped\n", file.string().c_str(), name,
                         i + 1);
            continue;
        }
        reader(s, items[i], n);
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

uint64_t xlate_key_hash(const uint8_t* bytes, size_t length) {
    uint64_t h = 0x14650fb0739d0383ull;
    for (size_t i = 0; i < length; ++i) {
        h ^= bytes[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

std::vector<uint8_t> xlate_hex_bytes(const std::string& text) {
    for (char c : text)
        if (hex_digit(c) < 0) return {};
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(hex_digit(text[i]) << 4 | hex_digit(text[i + 1])));
    return out;
}

std::vector<uint16_t> xlate_hex_words(const std::string& text) {
    const std::vector<uint8_t> b = xlate_hex_bytes(text);
    if (b.empty() || b.size() % 2) return {};
    std::vector<uint16_t> out(b.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint16_t(b[2 * i] | b[2 * i + 1] << 8);
    return out;
}

void xlate_load_tables() {
    XlateState& s = xlate_state();
    s.table.clear();
    std::fill(std::begin(s.source_first), std::end(s.source_first), uint8_t(0));
    std::fill(std::begin(s.source_second), std::end(s.source_second), uint8_t(0));
    s.glyph_labels.clear();
    s.vram_patches.clear();
    s.inplace.clear();
    s.separators.clear();
    s.glyph_pending = s.vram_count = s.inplace_pending = s.separator_pending = 0;
    for (auto& [key, c] : s.captures) c.translated = false;

    std::error_code ec;
    const fs::path dir(s.directory);
    if (s.directory.empty() || !fs::exists(dir, ec)) {
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
            throw fs::filesystem_error("exists", dir, ec);
        s.apply.store(0, std::memory_order_release);
        // A player who expects translated text learns why there is none.
        if (!s.directory.empty())
            std::fprintf(stderr, "[xlate] no translations folder at %s (lang=%s): the game's own text is shown\n",
                         s.directory.c_str(), s.language.c_str());
        return;
    }
    const bool no_apply = s.language.empty() || s.language == "jp" || s.language == "off";

    // By name, so that which of two files with the same text wins does not
    // depend on the file system. Every ".toml" name is taken, whatever it
    // is: the checked read refuses what is not a table file, with its reason.
    std::vector<fs::path> files;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".toml") files.push_back(e.path());
    std::sort(files.begin(), files.end());

    LoadCounts n;
    uint64_t budget_left = kTableBudgetBytes;
    for (const fs::path& file : files) {
        std::error_code size_ec;
        const uint64_t size = fs::file_size(file, size_ec);
        if (!size_ec && size > budget_left) {
            std::fprintf(stderr,
                         "[xlate] table left out: %s: %llu bytes, more than the %llu left of the %llu all tables may "
                         "hold together (files are taken by name); none of its elements are loaded\n",
                         file.string().c_str(), static_cast<unsigned long long>(size),
                         static_cast<unsigned long long>(budget_left),
                         static_cast<unsigned long long>(kTableBudgetBytes));
            continue;
        }
        std::string error;
        uint64_t read = 0;
        const std::optional<toml::value> root = xlate_read_toml(file, budget_left, &read, &error);
        budget_left -= read;
        if (!root && !error.empty()) std::fprintf(stderr, "[xlate] table left out: %s\n", error.c_str());
        if (!root || !root->is_table()) continue;
        ++n.files;
        read_array(s, *root, "entry", read_entry, file, n);
        if (no_apply) continue;
        read_array(s, *root, "glyph_label", read_glyph_label, file, n);
        read_array(s, *root, "vram_patch", read_vram_patch, file, n);
        read_array(s, *root, "msg_sep", read_separator, file, n);
    }
    s.glyph_pending = int32_t(s.glyph_labels.size());
    s.vram_count = int32_t(s.vram_patches.size());
    s.inplace_pending = int32_t(s.inplace.size());
    s.separator_pending = int32_t(s.separators.size());
    const bool any = !s.table.empty() || !s.glyph_labels.empty() || !s.vram_patches.empty() || !s.inplace.empty() ||
                     !s.separators.empty();
    const bool on = !no_apply && any;
    s.apply.store(on ? 1 : 0, std::memory_order_release);
    for (auto& [key, c] : s.captures) c.translated = s.table.count(key) != 0;
    std::fprintf(stderr,
                 "[xlate] loaded %zu entries + %zu glyph-labels + %zu vram-patches + %zu msg-inplace from %zu file(s) "
                 "in %s (lang=%s apply=%s)\n",
                 n.entries, n.labels, n.patches, s.inplace.size(), n.files, s.directory.c_str(), s.language.c_str(),
                 on ? "on" : "off");
}
