// What a compile run prints and publishes: the output reader splits the
// child's merged output into lines and queues every published library path;
// the loader prepares one library at a time off the main thread; the pump
// registers it on the main thread, one per frame, and settles the run once
// everything has drained.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "overlay/overlay_compile_state.h"
#include "overlay/overlay_runtime.h"
#include "platform/clock.h"

namespace {

// The trailing blank belongs to the prefix, so the rest of the line is taken as the path
// unchanged, inner blanks included.
constexpr const char* kPublishedPrefix = "PSX_SHARD_PUBLISHED ";
constexpr const char* kResultWord = "PSX_SHARD_RESULT";
constexpr int kPrepareAttempts = 3;
constexpr uint32_t kPrepareRetryMs = 100;

// Only key=number tokens between blanks (spaces, tabs, carriage returns).
bool only_key_numbers(const char* p) {
    // Each pass takes one token. An empty rest and " ms=12 n=3" pass; " ms=", " ms=-1" and " done"
    // fail, the last for want of '='.
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
        if (!*p) return true;
        const char* key = p;
        while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_') ++p;
        if (p == key || *p != '=') return false;
        ++p;
        const char* digits = p;
        while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
        if (p == digits) return false;
        if (*p && *p != ' ' && *p != '\t' && *p != '\r') return false;
    }
}

void free_node(OverlayPublishNode* n) {
    if (!n) return;
    overlay_publication_free(n->prepared);
    delete n;
}

void note_duration(OverlayCompileState& s, uint64_t us) {
    s.prep_total_us += us;
    s.prep_last_us = us;
    s.prep_max_us = std::max(s.prep_max_us, us);
}

}  // namespace

bool overlay_autocompile_result_line(const char* line, uint32_t* ok, uint32_t* failed, uint32_t* skipped) {
    unsigned a = 0, b = 0, c = 0;
    int used = 0;
    // %n is not counted in sscanf's result, so 3 means the three numbers were read, and used tells
    // where they ended. For "PSX_SHARD_RESULT ok=3 failed=0 skipped=1 ms=9" it is 40, and only "
    // ms=9" is left to check. The outputs are written once the whole line has passed.
    if (std::sscanf(line, "PSX_SHARD_RESULT ok=%u failed=%u skipped=%u%n", &a, &b, &c, &used) != 3 || used <= 0)
        return false;
    if (!only_key_numbers(line + used)) return false;
    *ok = a;
    *failed = b;
    *skipped = c;
    return true;
}

bool overlay_autocompile_scan_result(const std::string& tail, uint32_t* ok, uint32_t* failed, uint32_t* skipped) {
    // Takes the last result word in the raw tail, wherever it stands in its line, so it also finds
    // a result that follows other text or lacks its final newline; the line parser gets neither.
    const size_t at = tail.rfind(kResultWord);
    if (at == std::string::npos) return false;
    size_t end = tail.find('\n', at);
    if (end == std::string::npos) end = tail.size();
    std::string line = tail.substr(at, std::min<size_t>(end - at, 255));
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    return overlay_autocompile_result_line(line.c_str(), ok, failed, skipped);
}

// Call with the lock held and one whole line without its newline. A later result line replaces the
// numbers of an earlier one; a line that is neither a result nor a published path is ignored.
void overlay_autocompile_parse_line_locked(const std::string& line) {
    OverlayCompileState& s = overlay_compile_state();
    uint32_t ok = 0, failed = 0, skipped = 0;
    if (overlay_autocompile_result_line(line.c_str(), &ok, &failed, &skipped)) {
        s.shard_ok = ok;
        s.shard_failed = failed;
        s.shard_skipped = skipped;
        s.result_seen = true;
        return;
    }
    const size_t prefix = std::strlen(kPublishedPrefix);
    if (line.size() <= prefix || line.compare(0, prefix, kPublishedPrefix) != 0) return;
    const std::string path = line.substr(prefix);
    if (path.size() > kAutocompilePathMax) {
        ++s.dropped_lines;
        return;
    }
    auto* node = new (std::nothrow) OverlayPublishNode;
    if (!node) {
        ++s.queue_failures;
        return;
    }
    node->path = path;
    s.paths.push(node);
    ++s.published_total;
    s.cond.notify_one();
}

void overlay_autocompile_feed_locked(const char* bytes, size_t length) {
    OverlayCompileState& s = overlay_compile_state();
    // The line being gathered lives in the shared state, so it may be split between two calls at
    // any byte.
    for (size_t i = 0; i < length; ++i) {
        const char c = bytes[i];
        if (c == '\r') continue;
        if (c == '\n') {
            if (s.overlong) ++s.dropped_lines;
            else overlay_autocompile_parse_line_locked(s.line);
            s.line.clear();
            s.overlong = false;
            continue;
        }
        if (s.overlong) continue;
        // A line of exactly kAutocompileLineMax characters is still accepted; one more discards
        // what was gathered, and the rest is skipped up to the newline, where the line is counted
        // as dropped.
        if (s.line.size() >= kAutocompileLineMax) {
            s.overlong = true;
            s.line.clear();
            continue;
        }
        s.line.push_back(c);
    }
    s.tail.append(bytes, length);
    if (s.tail.size() > kAutocompileTailBytes) s.tail.erase(0, s.tail.size() - kAutocompileTailBytes);
}

void overlay_autocompile_feed(const char* bytes, size_t length) {
    OverlayCompileState& s = overlay_compile_state();
    std::lock_guard<std::mutex> hold(s.lock);
    overlay_autocompile_feed_locked(bytes, length);
}

// Reads until the end of the output or an error other than EINTR, then closes the pipe, waits for
// the child and reports itself done. The child is used without the lock, so it must outlive this
// thread; the pump joins the thread before it drops the child.
void overlay_autocompile_reader_main() {
    OverlayCompileState& s = overlay_compile_state();
    ChildProcess* child = s.child.get();
    const int fd = child->output_fd();
    char chunk[1024];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> hold(s.lock);
        overlay_autocompile_feed_locked(chunk, static_cast<size_t>(n));
    }
    child->close_output();
    const ProcessExit exit = child->wait();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        // An unterminated last line cannot be trusted to be whole.
        if (!s.line.empty() || s.overlong) ++s.dropped_lines;
        s.line.clear();
        s.overlong = false;
    }
    // Stored before reader_done is set: the loader ends the run only after seeing that flag, so
    // the pump finds the exit code in place.
    s.last_exit.store(exit.code);
    std::lock_guard<std::mutex> hold(s.lock);
    s.reader_done = true;
    s.cond.notify_all();
}

// Carries nodes from paths to ready, one library at a time. It sets run_state to 2 only when the
// reader is done and no path is left; on stop it returns without touching it.
void overlay_autocompile_loader_main() {
    OverlayCompileState& s = overlay_compile_state();
    std::unique_lock<std::mutex> hold(s.lock);
    for (;;) {
        s.cond.wait(hold, [&] { return s.stop || s.paths.count > 0 || s.reader_done; });
        if (s.stop) return;
        if (s.paths.count == 0) break;  // reader done, nothing left
        // Opening a library waits until the previous one has been taken and registered, so the two
        // do not overlap.
        s.cond.wait(hold, [&] { return s.stop || (s.ready.count == 0 && !s.registering); });
        if (s.stop) return;
        OverlayPublishNode* node = s.paths.pop();
        // While the lock is released the node is in neither queue; this flag tells the pump and
        // the queue reset that it is still out.
        s.preparing = true;
        hold.unlock();

        uint64_t us = 0;
        for (int attempt = 0; attempt < kPrepareAttempts; ++attempt) {
            if (attempt > 0) {
                bool stopping;
                {
                    std::lock_guard<std::mutex> retry(s.lock);
                    ++s.prep_retries;
                    stopping = s.stop;
                }
                if (stopping) break;
                platform_sleep_ms(kPrepareRetryMs);
            }
            const uint64_t t0 = platform_perf_counter();
            node->prepared = overlay_publication_open(node->path);
            const uint64_t freq = platform_perf_frequency();
            // Overwritten by each attempt, so the recorded time is that of the last one, without
            // the pauses: 24000 ticks at 10000000 per second give 2400.
            us = freq ? (platform_perf_counter() - t0) * 1000000ull / freq : 0;
            if (node->prepared) break;
        }

        hold.lock();
        s.preparing = false;
        ++s.prep_count;
        note_duration(s, us);
        if (!node->prepared) {
            ++s.prep_failures;
            ++s.prep_giveups;
            ++s.load_failures;
            s.cond.notify_all();
            hold.unlock();
            free_node(node);
            hold.lock();
            continue;
        }
        s.cond.notify_all();
        // Ready was empty before this library was prepared, so this normally passes at once, and
        // the lock is kept from clearing preparing to the push.
        s.cond.wait(hold, [&] { return s.stop || s.ready.count == 0; });
        if (s.stop) {
            hold.unlock();
            free_node(node);
            return;
        }
        s.ready.push(node);
        s.ready_highwater = std::max<uint32_t>(s.ready_highwater, static_cast<uint32_t>(s.ready.count));
        s.cond.notify_all();
    }
    s.run_state.store(2);
}

// Returns false, with both queues untouched, while a node is being prepared or registered, since
// that node is in neither list. Otherwise the lists are unhooked under the lock and freed after
// it.
bool overlay_autocompile_reset_queues() {
    OverlayCompileState& s = overlay_compile_state();
    OverlayPublishNode* paths = nullptr;
    OverlayPublishNode* ready = nullptr;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.preparing || s.registering) return false;
        paths = s.paths.head;
        ready = s.ready.head;
        s.paths = OverlayPublishQueue{};
        s.ready = OverlayPublishQueue{};
        s.cond.notify_all();
    }
    for (OverlayPublishNode* list : {paths, ready}) {
        while (list) {
            OverlayPublishNode* next = list->next;
            free_node(list);
            list = next;
        }
    }
    return true;
}

void overlay_autocompile_pump() {
    OverlayCompileState& s = overlay_compile_state();
    if (!s.lock_created) return;
    OverlayPublishNode* node = nullptr;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        node = s.ready.pop();
        if (node) s.registering = true;
    }
    if (node) {
        OverlayPublication* record = node->prepared;
        // overlay_register_published frees the record itself, so only the node is left to delete.
        node->prepared = nullptr;
        const int registered = overlay_register_published(record);
        delete node;
        std::lock_guard<std::mutex> hold(s.lock);
        // The -1 of a duplicate counts as a load failure too.
        if (registered <= 0) ++s.load_failures;
        else ++s.registered_total;
        s.registering = false;
        s.cond.notify_all();
        ++s.rescans;
    }
    if (s.run_state.load() != 2) return;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        // The loader may set run_state to 2 just after it queued the last library, so that one can
        // still be waiting in ready.
        if (s.paths.count || s.ready.count || s.preparing || s.registering) return;
    }
    if (s.loader.joinable()) s.loader.join();
    if (s.reader.joinable()) s.reader.join();
    s.child.reset();
    bool good;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (!s.result_seen) {
            uint32_t ok = 0, failed = 0, skipped = 0;
            if (overlay_autocompile_scan_result(s.tail, &ok, &failed, &skipped)) {
                s.shard_ok = ok;
                s.shard_failed = failed;
                s.shard_skipped = skipped;
                s.result_seen = true;
            }
        }
        if (s.result_seen && s.shard_failed > 0) s.shard_fail_total += s.shard_failed;
        // A single dropped line or failed load is enough to deny success, even when the child
        // exited with 0 and reported no failed shard.
        good = s.last_exit.load() == 0 && s.result_seen && s.shard_failed == 0 && s.queue_failures == 0 &&
               s.load_failures == 0 && s.dropped_lines == 0;
    }
    s.run_state.store(0);
    overlay_rescan();
    ++s.rescans;
    if (good) overlay_autocompile_note_success();
    else overlay_autocompile_note_failure();
}

OverlayCompileParse overlay_autocompile_parse_state() {
    OverlayCompileState& s = overlay_compile_state();
    // One lock over the whole copy, so the counts and the tail belong to the same moment.
    std::lock_guard<std::mutex> hold(s.lock);
    OverlayCompileParse p;
    p.ok = s.shard_ok;
    p.failed = s.shard_failed;
    p.skipped = s.shard_skipped;
    p.result_seen = s.result_seen;
    p.dropped_lines = s.dropped_lines;
    p.queue_failures = s.queue_failures;
    p.load_failures = s.load_failures;
    p.paths_queued = s.paths.count;
    p.tail = s.tail;
    return p;
}
