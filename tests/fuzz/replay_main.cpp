// Replays a fuzz harness's entry function over its checked-in crashers and
// the seeds the build made (every file of the folders given) and a few
// fixed inputs, as the fuzzer would run them; a crash, sanitizer report or
// hang fails the test case.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The fuzzer keeps its corpus and crashers under paths it was given, which
// may be relative: an input must leave the working folder as it found it.
bool run_one(const uint8_t* data, size_t size, const char* name) {
    const std::filesystem::path before = std::filesystem::current_path();
    LLVMFuzzerTestOneInput(data, size);
    if (std::filesystem::current_path() == before) return true;
    std::fprintf(stderr, "replay: %s left the working folder at %s\n", name,
                 std::filesystem::current_path().c_str());
    return false;
}

// What the working folder holds: a harness writes only in its scratch folder,
// so `make fuzz` leaves nothing in the folder it runs from.
std::vector<std::string> listing() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::current_path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const std::vector<std::string> fixed = {"", std::string(1, '\0'), "\xFF\xFE", std::string(4096, 'A')};
    const std::vector<std::string> found = listing();
    for (const std::string& input : fixed)
        if (!run_one(reinterpret_cast<const uint8_t*>(input.data()), input.size(), "a fixed input")) return 1;
    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        // A harness without crashers yet has no folder (the first); the
        // seeds the build makes (the second) are always there.
        if (!fs::is_directory(argv[i], ec)) {
            if (i == 1) continue;
            std::fprintf(stderr, "replay: %s is missing\n", argv[i]);
            return 1;
        }
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(argv[i]))
            if (e.is_regular_file()) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) {
            std::ifstream in(f, std::ios::binary);
            const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::printf("replay %s (%zu bytes)\n", f.filename().c_str(), bytes.size());
            std::fflush(stdout);
            if (!run_one(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), f.filename().c_str())) return 1;
            ++replayed;
        }
    }
    std::printf("replayed %d files and %zu fixed inputs\n", replayed, fixed.size());
    bool clean = true;
    for (const std::string& name : listing())
        if (!std::binary_search(found.begin(), found.end(), name)) {
            std::fprintf(stderr, "replay: the harness wrote %s into its working folder %s\n", name.c_str(),
                         fs::current_path().c_str());
            clean = false;
        }
    return clean ? 0 : 1;
}
