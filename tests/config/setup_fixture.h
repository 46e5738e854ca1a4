// Shared pieces of the start-up selection tests: a recording dialog sink
// with scripted file picks, an executable placed inside a temporary tree,
// and a registry of synthetic BIOS modules made from synthetic 512 KiB images.
#pragma once

#include "config/setup_bios.h"
#include "config/setup_dialogs.h"
#include "config/setup_paths.h"
#include "core/dispatch.h"
#include "host/services/hash.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

struct RecordedBox {
    SetupBoxKind kind;
    std::string caption;
    std::string text;
};

// Records every box and answers file prompts from a script (an empty
// script answers "cancel"). Installed for its lifetime.
class DialogRecorder {
public:
    explicit DialogRecorder(bool headless = false) {
        setup_set_headless(headless);
        SetupDialogSink sink{this, &DialogRecorder::on_box, &DialogRecorder::on_open};
        setup_set_dialog_sink(&sink);
    }
    ~DialogRecorder() {
        setup_set_dialog_sink(nullptr);
        setup_set_headless(false);
    }
    DialogRecorder(const DialogRecorder&) = delete;
    DialogRecorder& operator=(const DialogRecorder&) = delete;

    std::vector<RecordedBox> boxes;
    std::deque<std::string> picks;
    std::vector<std::string> prompt_titles;
    std::vector<std::string> kept_in;  // each prompt's file the pick goes to

    // A host with message boxes and no file picker.
    void no_picker() {
        SetupDialogSink sink{this, &DialogRecorder::on_box, nullptr};
        setup_set_dialog_sink(&sink);
    }

    std::vector<std::string> captions() const {
        std::vector<std::string> out;
        for (const RecordedBox& b : boxes) out.push_back(b.caption);
        return out;
    }

private:
    static void on_box(void* user, SetupBoxKind kind, const char* caption, const char* text) {
        static_cast<DialogRecorder*>(user)->boxes.push_back({kind, caption, text});
    }
    static bool on_open(void* user, const char* title, const SetupFileFilter*, const char* kept_in,
                        std::string* out) {
        auto* self = static_cast<DialogRecorder*>(user);
        self->prompt_titles.push_back(title);
        self->kept_in.push_back(kept_in ? kept_in : "");
        if (self->picks.empty()) return false;
        *out = self->picks.front();
        self->picks.pop_front();
        return true;
    }
};

// Makes the executable appear to live at `exe` for its lifetime.
class FakeExe {
public:
    explicit FakeExe(const std::filesystem::path& exe) : saved_(current()) {
        current() = exe.string();
        setup_set_module_file_query([] { return current(); });
    }
    ~FakeExe() {
        current() = saved_;
        if (saved_.empty()) setup_set_module_file_query(nullptr);
    }
    FakeExe(const FakeExe&) = delete;
    FakeExe& operator=(const FakeExe&) = delete;

private:
    static std::string& current() {
        static std::string path;
        return path;
    }
    std::string saved_;
};

// Runs with `dir` as the current directory for its lifetime, so that paths
// tried "as given" never see the build tree.
class CwdGuard {
public:
    explicit CwdGuard(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~CwdGuard() {
        std::error_code ec;
        std::filesystem::current_path(saved_, ec);
    }
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;

private:
    std::filesystem::path saved_;
};

// A synthetic BIOS image: 512 KiB of bytes derived from `seed`.
inline std::string synthetic_bios(uint32_t seed, size_t size = kBiosImageSize) {
    std::string data(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return data;
}

// Synthetic compiled-in modules, installed as the registry for the
// fixture's lifetime.
class ModuleRegistry {
public:
    struct Spec {
        const char* name;
        uint32_t seed;  // image the module was "generated from"
        bool open;
    };
    explicit ModuleRegistry(std::vector<Spec> specs) : specs_(std::move(specs)) {
        infos_.resize(specs_.size());
        modules_.resize(specs_.size());
        for (size_t i = 0; i < specs_.size(); ++i) {
            const std::string image = synthetic_bios(specs_[i].seed);
            CompiledModuleInfo& info = infos_[i];
            info = CompiledModuleInfo{};
            info.rom_size = uint32_t(image.size());
            info.image_hash = hash_crc32(image.data(), image.size());
            info.name = specs_[i].name;
            info.open_flag = specs_[i].open ? 1 : 0;
            modules_[i] = CompiledModule{};
            modules_[i].info = &infos_[i];
        }
        for (CompiledModule& m : modules_) pointers_.push_back(&m);
        tables_ = PsxGeneratedTables{};
        tables_.modules = pointers_.data();
        tables_.module_count = uint32_t(pointers_.size());
        dispatch_install_tables(&tables_);
        dispatch_register_module(nullptr);
    }
    ~ModuleRegistry() { dispatch_install_tables(nullptr); }
    ModuleRegistry(const ModuleRegistry&) = delete;
    ModuleRegistry& operator=(const ModuleRegistry&) = delete;

    const CompiledModule* module(size_t i) const { return &modules_[i]; }

private:
    std::vector<Spec> specs_;
    std::vector<CompiledModuleInfo> infos_;
    std::vector<CompiledModule> modules_;
    std::vector<const CompiledModule*> pointers_;
    PsxGeneratedTables tables_;
};
