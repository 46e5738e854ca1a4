// Translation tables: the input as a table file loaded in two languages,
// then as the UTF-8 text the Shift-JIS encoders turn into game text.
#include "xlate/sjis.h"
#include "xlate/xlate.h"

#include "fuzz_util.h"

#include <mutex>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path dir = [] {
        const std::filesystem::path d = fuzz::scratch() / "translations";
        std::filesystem::create_directories(d);
        return d;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::put_file("translations/a.toml", text);
    XlateState& s = xlate_state();
    for (const char* lang : {"en", "jp"}) {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.directory = dir.string();
        s.language = lang;
        try {
            xlate_load_tables();
        } catch (const std::exception&) {
        }
    }
    std::vector<uint8_t> out;
    sjis_encode(text, out);
    out.clear();
    sjis_encode_label(text, size % 64, out);
    out.clear();
    sjis_encode_message(text, out);
    (void)sjis_is_plausible(data, size);
    (void)xlate_hex_bytes(text);
    (void)xlate_hex_words(text);
    return 0;
}
