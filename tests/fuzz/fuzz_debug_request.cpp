// Debug request lines: the dispatcher's name and id extraction, the table
// lookup and whichever command the line names, answered through the request
// slot as a transport would place it. Every reply must be empty or one
// whole JSON object.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/dbg_core.h"
#include "debug/json_check.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        dbg_init();
        dbg_transport_attach();
        return true;
    }();
    (void)ready;
    // Commands that write files (dumps, shots) write them relative to the
    // working folder.
    const fuzz::InScratch in_scratch;
    std::string line(reinterpret_cast<const char*>(data), size);
    if (line.size() > kDebugLineSize - 1) line.resize(kDebugLineSize - 1);
    // "quit" ends the process by design.
    char name[64];
    dbg_request_name(line.c_str(), name, sizeof name);
    if (std::strcmp(name, "quit") == 0) return 0;

    DebugRequestSlot* slot = dbg_request_slot();
    {
        std::lock_guard<std::mutex> lock(*slot->mutex);
        std::memcpy(slot->line, line.c_str(), line.size() + 1);
        slot->state = DBG_REQ_PENDING;
    }
    dbg_poll_now();
    std::lock_guard<std::mutex> lock(*slot->mutex);
    if (slot->state != DBG_REQ_ANSWERED) std::abort();
    slot->state = DBG_REQ_IDLE;
    const DebugReplyBuffer* reply = dbg_reply_buffer();
    const std::string text = reply->text ? std::string(reply->text, reply->length) : std::string();
    json::Value value;
    std::string why;
    if (!text.empty() && (!json::parse(text, value, &why) || value.kind != json::Value::Object)) {
        std::fprintf(stderr, "not one JSON object (%s): %s\n", why.c_str(), text.c_str());
        std::abort();
    }
    return 0;
}
