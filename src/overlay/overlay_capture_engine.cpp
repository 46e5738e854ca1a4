/*
 * Snapshots emulated RAM with its execution and entry bitmaps and writes the copies on background
 * threads. In the periodic path, overlay_capture_tick turns enough dirty activity into a job, a
 * writer thread saves it, and the result is handed to the compile provider. In the preservation
 * path, executed pages of a given range go through a bounded queue to a second thread, with a
 * direct write as fallback. Both paths stay idle until a noted CD load arms the engine.
 * overlay_capture_set_store installs the hooks, and overlay_capture_shutdown drains unfinished
 * work.
 */
#include "overlay/overlay_capture_engine.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "core/codepage.h"
#include "core/entry_hook.h"
#include "core/interp.h"
#include "core/memory.h"
#include "overlay/overlay_capture_file.h"
#include "overlay/overlay_runtime.h"
#include "overlay/services/overlay_capture.h"
#include "platform/clock.h"

namespace {

constexpr uint32_t kWords = 16;  // page-selection words: 512 pages of 4 KiB
constexpr uint32_t kRamBytes = 0x200000;

// Tells overlay_capture_gate_name where the latest tick stopped. The order must match its kNames
// table, and kGateInterval must stay last because it is the upper bound there.
enum Gate { kGateNone, kGateJoin, kGateRetry, kGatePending, kGateDisabled, kGateBusy, kGateInterval };

uint64_t default_frame() { return 0; }
uint64_t default_ms() { return platform_ticks_ms(); }
uint64_t default_dispatches() { return g_interp.dynamic_entries; }
uint64_t default_insns() { return interp_dirty_instructions(); }
int default_zero() { return 0; }
const uint8_t* default_ram() { return mem_ram(); }

// provider_start is the one callback left null here, so handoff tests it before the call; the
// others are called unchecked.
const OverlayCaptureEnv kDefaultEnv{default_frame, default_ms,   default_dispatches,         default_insns,
                                    default_zero,  dispatch_game_entered, default_zero, nullptr,
                                    overlay_valid_region_count, default_ram};
OverlayCaptureEnv g_env = kDefaultEnv;

std::atomic<uint64_t> g_sequence{0};

// Apart from writer_state, nothing here is atomic or locked, so the functions that use it must run
// on one thread. The exception is the job, which the writer thread reads and completes while a
// write is running.
struct Engine {
    bool enabled = false, autocapture = false, armed = false;
    // 0 is idle, 1 is a started write, 2 is a finished write whose thread still has to be joined.
    std::atomic<int> writer_state{0};
    std::thread writer;
    std::unique_ptr<OverlayCaptureJob> job;
    int gate = kGateNone;
    uint64_t check_frame = 0, check_ms = 0, last_dispatches = 0, last_insns = 0;
    uint64_t dispatch_pressure = 0, insn_pressure = 0, sample_ms = 0, capture_frame = 0;
    uint64_t next_frame = 0, next_ms = 0;
    // pending is the nonzero result of a written capture that awaits the provider; 0 means none.
    // compiled_fnv remembers the last one the provider accepted.
    uint64_t pending = 0, next_handoff = 0, compiled_fnv = 0;
    uint32_t handoff_attempts = 0, multiplier = 1, futile = 0, runs = 0;
    int compiled_regions = -1;
};
Engine g;

struct CdLoad {
    uint32_t address;
    std::vector<uint8_t> bytes;
};
std::vector<CdLoad> g_loads;
uint64_t g_load_bytes = 0;

// lock guards the thread handle, stop and the queue. wake is signalled for a new job and for a
// stop.
struct Preserver {
    std::mutex lock;
    std::condition_variable wake;
    std::thread thread;
    bool stop = false;
    std::deque<std::unique_ptr<OverlayCaptureJob>> queue;
};
Preserver g_pre;

void name_this_thread(const char* name) {
    // Linux keeps 15 characters of a thread's name.
    char shortened[16] = {};
    // The zeroed last byte keeps the name terminated: "overlay-capture-write" becomes
    // "overlay-capture". pthread_setname_np rejects longer names instead of cutting them.
    std::memcpy(shortened, name, std::min(std::strlen(name), sizeof shortened - 1));
    pthread_setname_np(pthread_self(), shortened);
    // Low priority for this thread alone (a thread id is a process id to
    // setpriority on Linux).
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
}

uint64_t write_job(const OverlayCaptureJob& job, const char* reason) {
    return overlay_capture_write_file(job.words, job.selection.data(), job.entry.data(), job.exec.data(),
                                      job.ram.data(), reason, job.sequence);
}

void writer_main(OverlayCaptureJob* job) {
    name_this_thread("overlay-capture-write");
    job->result = write_job(*job, "autocap");
    // The release store comes after the result is set, so a tick that loads 2 with acquire also
    // sees job->result.
    g.writer_state.store(2, std::memory_order_release);
}

void join_writer();

// An exit that bypasses the shut-down routine (a failed start-up, the
// launcher closed) still ends both writer threads before their handles are
// destroyed; queued preservations are written first. Registered once, by
// the first thread start.
void stop_writers_at_exit_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Exit handlers run in reverse order of registration. Registering on the first thread
        // start, after the globals above are constructed, places this before their destructors,
        // where a joinable std::thread would terminate the process.
        std::atexit([] {
            join_writer();
            overlay_capture_shutdown();
        });
    });
}

bool writer_start() {
    stop_writers_at_exit_once();
    g.job->result = 0;
    // Set before the thread exists: a fast writer could otherwise store 2 and have it overwritten
    // with 1, and the tick would never collect the result.
    g.writer_state.store(1, std::memory_order_release);
    try {
        // The previous writer must already be joined, since assigning over a joinable std::thread
        // terminates the process. The thread gets a raw pointer, so g.job must not be reset before
        // the join.
        g.writer = std::thread(writer_main, g.job.get());
    } catch (const std::system_error&) {
        g.writer_state.store(0);
        return false;
    }
    return true;
}

void join_writer() {
    if (g.writer.joinable()) g.writer.join();
}

// The wait in frames grows by 6 per failure and stops at 60: 6 after the first, 12 after the
// second, 60 from the tenth on.
uint64_t retry_spacing(uint32_t attempts) { return std::min<uint64_t>(6ull * attempts, 60); }

void drop_pending() {
    g.pending = 0;
    g.next_handoff = 0;
    g.handoff_attempts = 0;
}

// Offers the pending capture to the provider. A busy provider costs no attempt and the capture
// stays pending; a refused or absent start counts as a failure and is retried after retry_spacing.
void handoff(uint64_t frame) {
    if (!g.pending || frame < g.next_handoff) return;
    if (g_env.provider_busy()) return;
    const int regions = g_env.valid_regions();
    // Both values must match. A different region count lets an identical capture through to the
    // provider again.
    if (g.pending == g.compiled_fnv && regions == g.compiled_regions) {
        // The same evidence again changed nothing: capture less often.
        ++g.futile;
        if (g.multiplier < 64) g.multiplier *= 2;
        // From a multiplier of 1, the first repeat waits 600 frames or 10 seconds, the next 1200
        // or 20. The cap of 64 gives 19200 frames or 320 seconds. A provider start puts the
        // multiplier back to 1.
        g.next_frame = frame + uint64_t(g.multiplier) * 300;
        g.next_ms = g_env.ms() + uint64_t(g.multiplier) * 5000;
        drop_pending();
        return;
    }
    if (g_env.provider_start && g_env.provider_start()) {
        ++g.runs;
        g.compiled_fnv = g.pending;
        g.compiled_regions = regions;
        g.multiplier = 1;
        drop_pending();
        return;
    }
    if (++g.handoff_attempts >= kOverlayCaptureMaxHandoffAttempts) {
        std::fprintf(stderr, "kelvane: WARNING: overlay compile did not start after %u attempts; capture %016llX "
                             "is left for the next run\n",
                     g.handoff_attempts, static_cast<unsigned long long>(g.pending));
        drop_pending();
        return;
    }
    g.next_handoff = frame + retry_spacing(g.handoff_attempts);
}

// Needs a live g.job. Below the limit the same job is kept, so a retry writes the RAM and bitmaps
// as they were at capture time, not their present state.
void fail_attempt(uint64_t frame) {
    ++g.job->attempts;
    if (g.job->attempts >= kOverlayCaptureMaxWriteAttempts) {
        std::fprintf(stderr, "kelvane: ERROR: periodic overlay capture could not be written after %u attempts; "
                             "dropped\n",
                     g.job->attempts);
        g.job.reset();
        return;
    }
    g.job->next_retry_frame = frame + retry_spacing(g.job->attempts);
}

// ---- Preservation ----

void preserve_main() {
    name_this_thread("overlay-preserve-write");
    std::unique_lock<std::mutex> hold(g_pre.lock);
    for (;;) {
        g_pre.wake.wait(hold, [] { return !g_pre.queue.empty() || g_pre.stop; });
        if (g_pre.queue.empty()) return;  // stopping with nothing left
        std::unique_ptr<OverlayCaptureJob> job = std::move(g_pre.queue.front());
        g_pre.queue.pop_front();
        hold.unlock();
        job->result = write_job(*job, "preserve-outgoing");
        hold.lock();
        if (job->result) continue;
        ++job->attempts;
        // Chosen anew after each failure, so a stop that arrives during a write already applies to
        // that job, and attempts made before the stop count towards the shutdown limit.
        const uint32_t limit = g_pre.stop ? kOverlayPreserveShutdownAttempts : kOverlayPreserveMaxAttempts;
        if (job->attempts >= limit) {
            std::fprintf(stderr, g_pre.stop ? "kelvane: ERROR: outgoing overlay snapshot could not be retained after "
                                              "shutdown retries\n"
                                            : "kelvane: ERROR: outgoing overlay snapshot could not be retained "
                                              "after retries\n");
            continue;
        }
        const uint32_t attempts = job->attempts;
        // A failed job goes to the back, so one that keeps failing does not hold up those behind
        // it. The pauses are 100, 200 and 300 ms, then 1000 ms.
        g_pre.queue.push_back(std::move(job));
        // A stop cuts the pause short; the retries that remain go on.
        const auto pause = std::chrono::milliseconds(attempts < 4 ? 100 * attempts : 1000);
        const bool stopping = g_pre.stop;
        // The predicate looks for a change of stop, not for stop itself. Retries made after the
        // stop therefore still pause instead of using up their attempts at once. A newly queued
        // job does not end the pause.
        g_pre.wake.wait_for(hold, pause, [stopping] { return g_pre.stop != stopping; });
    }
}

// Both page numbers are inclusive. A 4 KiB page has 128 bytes in each bitmap, one bit per 4 bytes
// of RAM, and one bit in overlay_exec_pages: page 35 is bit 3 of word 1.
void clear_range_evidence(uint32_t first_page, uint32_t last_page) {
    for (uint32_t page = first_page; page <= last_page; ++page) {
        std::memset(overlay_exec_bitmap + page * 32, 0, 128);
        std::memset(overlay_entry_bitmap + page * 32, 0, 128);
        overlay_exec_pages[page >> 5] &= ~(1u << (page & 31));
    }
}

void do_preserve(uint32_t address, uint32_t length) { overlay_capture_do_preserve_range(address, length); }
void do_note(uint32_t address, uint32_t length, const uint8_t* bytes) {
    overlay_capture_do_note_cd_load(address, length, bytes);
}
const OverlayCaptureHooks kHooks{do_preserve, do_note};

}  // namespace

void overlay_capture_set_env(const OverlayCaptureEnv* env) {
    // Starting from the defaults means a null member selects the default, not whatever an earlier
    // call installed.
    g_env = kDefaultEnv;
    if (!env) return;
    if (env->frame) g_env.frame = env->frame;
    if (env->ms) g_env.ms = env->ms;
    if (env->dirty_dispatches) g_env.dirty_dispatches = env->dirty_dispatches;
    if (env->dirty_insns) g_env.dirty_insns = env->dirty_insns;
    if (env->cd_busy) g_env.cd_busy = env->cd_busy;
    if (env->game_entered) g_env.game_entered = env->game_entered;
    if (env->provider_busy) g_env.provider_busy = env->provider_busy;
    if (env->provider_start) g_env.provider_start = env->provider_start;
    if (env->valid_regions) g_env.valid_regions = env->valid_regions;
    if (env->ram) g_env.ram = env->ram;
}

// Copies all of RAM and both bitmaps, so the caller may change the originals as soon as this
// returns. Returns null when memory runs out. With select false, start and end are ignored and the
// dirty-page bitmap chooses the pages.
std::unique_ptr<OverlayCaptureJob> overlay_capture_job_create(uint32_t start, uint32_t end, bool select) {
    std::unique_ptr<OverlayCaptureJob> job;
    try {
        job = std::make_unique<OverlayCaptureJob>();
        job->ram.assign(g_env.ram(), g_env.ram() + kRamBytes);
        job->entry.assign(overlay_entry_bitmap, overlay_entry_bitmap + 16384);
        job->exec.assign(overlay_exec_bitmap, overlay_exec_bitmap + 16384);
        job->selection.assign(kWords, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    job->words = kWords;
    if (select)
        overlay_capture_page_bitmap(job->selection.data(), kWords, overlay_exec_bitmap, start, end, true);
    else
        for (uint32_t i = 0; i < kWords; ++i) job->selection[i] = mem_dirty_bitmap_word(i);
    // Numbered after the allocations, so a failed job uses up no sequence number.
    job->sequence = ++g_sequence;
    return job;
}

int overlay_capture_set_store(const char* path) {
    const std::string s = path ? path : "";
    // The longest accepted path is 767 bytes. A rejected one leaves the store and the hooks as
    // they were.
    if (s.size() >= 768) {
        std::fprintf(stderr, "kelvane: overlay capture path is too long (%zu bytes)\n", s.size());
        return 0;
    }
    overlay_capture_file_set_store(s.empty() ? std::string("overlay_captures.json") : s);
    overlay_capture_set_hooks(&kHooks);
    // The result may be ignored because overlay_capture_preserve_enqueue tries to start the thread
    // again.
    overlay_capture_preserve_start();
    return 1;
}

// Controls load noting and preservation. Clearing it does not disarm the engine, so periodic
// capture can continue under its own flag.
void overlay_capture_set_enabled(int flag) { g.enabled = flag != 0; }
void overlay_capture_set_autocapture(int flag) { g.autocapture = flag != 0; }

// Advances the periodic path by at most one stage, oldest work first: collect a finished write,
// retry a failed one, hand over a pending result, then consider a new capture. A new job therefore
// never starts while an earlier one is unresolved.
void overlay_capture_tick() {
    const uint64_t frame = g_env.frame();
    const int state = g.writer_state.load(std::memory_order_acquire);
    if (state == 2) {
        g.gate = kGateJoin;
        join_writer();
        g.writer_state.store(0);
        if (!g.job) return;
        if (g.job->result == 0) {
            fail_attempt(frame);
            return;
        }
        // Makes the handoff due in this same frame, whatever delay an earlier capture left behind.
        g.next_handoff = frame;
        g.pending = g.job->result;
        g.handoff_attempts = 0;
        g.job.reset();
        handoff(frame);
        return;
    }
    if (g.job) {
        g.gate = kGateRetry;
        // A nonzero state here means the write is still running, so this gate also covers an
        // ordinary write in progress.
        if (state != 0 || frame < g.job->next_retry_frame) return;
        if (!writer_start()) fail_attempt(frame);
        return;
    }
    if (g.pending) {
        g.gate = kGatePending;
        handoff(frame);
        return;
    }
    if (!g.autocapture || !g.armed) {
        g.gate = kGateDisabled;
        return;
    }
    if (state != 0) {
        g.gate = kGateBusy;
        return;
    }
    const uint64_t now = g_env.ms();
    // Samples when either 120 frames or 2 seconds have passed, so a stalled frame counter does not
    // stop sampling.
    if (frame - g.check_frame < 120 && now - g.check_ms < 2000) {
        g.gate = kGateInterval;
        return;
    }
    g.check_frame = frame;
    g.check_ms = g.sample_ms = now;
    const uint64_t dispatches = g_env.dirty_dispatches(), insns = g_env.dirty_insns();
    g.dispatch_pressure = dispatches - g.last_dispatches;
    g.insn_pressure = insns - g.last_insns;
    // The baselines move even if a check below declines the capture, so pressure is always the
    // activity since the previous sample and does not build up over several.
    g.last_dispatches = dispatches;
    g.last_insns = insns;
    g.gate = kGateNone;
    if (g.dispatch_pressure < 128 && g.insn_pressure < 100000) return;
    if (g_env.cd_busy() || g_env.provider_busy()) return;
    // Reaching either limit is enough. handoff pushes both further out when captures repeat
    // themselves.
    if (frame < g.next_frame && now < g.next_ms) return;
    g.capture_frame = frame;
    // Set before the job is made, so a failed allocation or thread start also waits out the
    // interval.
    g.next_frame = frame + 300;
    g.next_ms = now + 5000;
    g.job = overlay_capture_job_create(0, kRamBytes, true);
    if (!g.job) return;
    // On failure the evidence has not been cleared yet, so a later capture can still include it.
    if (!writer_start()) {
        g.job.reset();
        return;
    }
    // The next capture holds only evidence gathered after this one.
    overlay_evidence_clear();
}

// Saves the executed pages of a range and then forgets their evidence. The snapshot is taken
// before this returns, so it must be called while the old bytes are still in RAM.
void overlay_capture_do_preserve_range(uint32_t address, uint32_t length) {
    if (!g.enabled || !g.armed || length == 0) return;
    // The mask reduces an address to a RAM offset, and a range past the end is cut, not wrapped.
    // Address 0x80012345 with length 0x1000 covers 0x12345 to 0x13345, so pages 0x12 and 0x13 are
    // handled whole.
    const uint32_t start = address & 0x1FFFFF;
    uint32_t end = start + length;
    if (end > kRamBytes || end < start) end = kRamBytes;
    const uint32_t first = start / 4096, last = (end - 1) / 4096;
    bool executed = false;
    for (uint32_t w = first * 32; w < (last + 1) * 32 && !executed; ++w) executed = overlay_exec_bitmap[w] != 0;
    if (!executed) return;
    bool queued = false;
    if (overlay_capture_preserve_start()) {
        std::unique_ptr<OverlayCaptureJob> job = overlay_capture_job_create(first * 4096, (last + 1) * 4096, true);
        queued = job && overlay_capture_preserve_enqueue(std::move(job));
    }
    // A refused job has already been destroyed, so the fallback reads live RAM and bitmaps on the
    // calling thread. That works because the evidence is cleared only below, whether or not the
    // write succeeded.
    if (!queued && !overlay_capture_write_now("preserve-sync-fallback", first * 4096, (last + 1) * 4096, true))
        std::fprintf(stderr, "kelvane: ERROR: could not preserve outgoing overlay evidence; discarding stale epoch\n");
    clear_range_evidence(first, last);
}

// Keeps the latest bytes loaded at each address, within a limit on entries and on total bytes. The
// first load noted after the game has been entered also arms the engine, even if the load itself
// is then not stored.
void overlay_capture_do_note_cd_load(uint32_t address, uint32_t length, const uint8_t* bytes) {
    if (!g.enabled || length == 0 || !bytes) return;
    if (!g.armed) {
        if (!g_env.game_entered()) return;
        g.armed = true;
    }
    for (CdLoad& e : g_loads) {
        if (e.address != address) continue;
        if (e.bytes.size() == length && std::memcmp(e.bytes.data(), bytes, length) == 0) return;
        // The old size is taken off first, as the new bytes replace it. With 100 bytes stored in
        // total, swapping a 40-byte entry for 60 bytes is checked as 120.
        if (g_load_bytes - e.bytes.size() + length > kOverlayCdLoadMaxBytes) return;
        try {
            // The copy is made before anything changes, so running out of memory leaves the old
            // entry and the total intact.
            std::vector<uint8_t> copy(bytes, bytes + length);
            g_load_bytes = g_load_bytes - e.bytes.size() + length;
            e.bytes.swap(copy);
        } catch (const std::bad_alloc&) {
        }
        return;
    }
    if (g_loads.size() >= kOverlayCdLoadMax || g_load_bytes + length > kOverlayCdLoadMaxBytes) return;
    try {
        g_loads.push_back(CdLoad{address, std::vector<uint8_t>(bytes, bytes + length)});
        g_load_bytes += length;
    } catch (const std::bad_alloc&) {
    }
}

int overlay_capture_load_count() { return static_cast<int>(g_loads.size()); }

// Writes on the calling thread straight from live RAM and bitmaps, which must not change during
// the call. Returns 0 when not armed, the same value the callers treat as a failed write.
uint64_t overlay_capture_write_now(const char* reason, uint32_t start, uint32_t end, bool widen) {
    if (!g.armed) return 0;
    uint32_t selection[kWords];
    overlay_capture_page_bitmap(selection, kWords, overlay_exec_bitmap, start, end, widen);
    const uint64_t sequence = ++g_sequence;
    return overlay_capture_write_file(kWords, selection, overlay_entry_bitmap, overlay_exec_bitmap, g_env.ram(),
                                      reason, sequence);
}

uint64_t overlay_capture_write_manual() { return overlay_capture_write_now("shutdown-or-manual", 0, kRamBytes, false); }

// Does nothing when the thread is already running. After a shutdown the handle is empty, so a
// later call starts a fresh thread and clears stop.
int overlay_capture_preserve_start() {
    stop_writers_at_exit_once();
    std::lock_guard<std::mutex> hold(g_pre.lock);
    if (g_pre.thread.joinable()) return 1;
    g_pre.stop = false;
    try {
        g_pre.thread = std::thread(preserve_main);
    } catch (const std::system_error&) {
        return 0;
    }
    return 1;
}

// Takes ownership in every case: when this returns 0 the job is destroyed, and the caller has to
// save the evidence another way.
int overlay_capture_preserve_enqueue(std::unique_ptr<OverlayCaptureJob> job) {
    if (!job || !overlay_capture_preserve_start()) return 0;
    {
        std::lock_guard<std::mutex> hold(g_pre.lock);
        // A full queue sends the caller to its synchronous fallback rather
        // than holding ever more 2 MiB copies.
        if (g_pre.queue.size() >= kOverlayPreserveQueueMax) return 0;
        job->attempts = 0;
        g_pre.queue.push_back(std::move(job));
    }
    g_pre.wake.notify_all();
    return 1;
}

// Counts waiting jobs; the one being written has already left the queue.
uint32_t overlay_capture_preserve_queued() {
    std::lock_guard<std::mutex> hold(g_pre.lock);
    return static_cast<uint32_t>(g_pre.queue.size());
}

// Abandons a started write: it waits for the thread, then drops the job without passing its result
// to the provider. A job merely waiting for a retry has state 0 and is left alone.
void overlay_capture_writer_stop() {
    if (g.writer_state.load() == 0) return;
    join_writer();
    g.job.reset();
    g.writer_state.store(0);
}

void overlay_capture_shutdown() {
    if (g.job) {
        join_writer();
        g.writer_state.store(0);
        std::unique_ptr<OverlayCaptureJob> job = std::move(g.job);
        // True after a failed write and for a job waiting to retry. Its attempts restart at 0, so
        // it gets the full shutdown allowance on the preservation thread.
        if (job->result == 0) {
            // The queue's bound does not apply to this last job.
            bool queued = false;
            if (overlay_capture_preserve_start()) {
                std::lock_guard<std::mutex> hold(g_pre.lock);
                job->attempts = 0;
                g_pre.queue.push_back(std::move(job));
                queued = true;
            }
            if (queued)
                g_pre.wake.notify_all();
            else
                std::fprintf(stderr,
                             "kelvane: ERROR: periodic overlay snapshot could not be queued for shutdown retry\n");
        }
    }
    std::thread thread;
    {
        std::lock_guard<std::mutex> hold(g_pre.lock);
        // Makes a repeated call harmless, such as the exit handler running after a normal
        // shutdown.
        if (!g_pre.thread.joinable()) return;
        g_pre.stop = true;
        // The handle is moved out so the join happens without the lock, which the thread needs in
        // order to finish its queue.
        thread = std::move(g_pre.thread);
    }
    g_pre.wake.notify_all();
    thread.join();
}

// Returns the engine to its initial state but leaves the callbacks from overlay_capture_set_env in
// place.
void overlay_capture_reset() {
    overlay_capture_writer_stop();
    join_writer();
    g.writer_state.store(0);
    g.job.reset();
    {
        std::lock_guard<std::mutex> hold(g_pre.lock);
        // Emptied before the shutdown below, which would otherwise write these jobs out. One
        // already being written is still finished.
        g_pre.queue.clear();
    }
    overlay_capture_shutdown();
    overlay_capture_set_hooks(nullptr);
    g.enabled = g.autocapture = g.armed = false;
    g.job.reset();
    g.gate = kGateNone;
    g.check_frame = g.check_ms = g.last_dispatches = g.last_insns = 0;
    g.dispatch_pressure = g.insn_pressure = g.sample_ms = g.capture_frame = 0;
    g.next_frame = g.next_ms = 0;
    drop_pending();
    g.compiled_fnv = 0;
    g.compiled_regions = -1;
    g.multiplier = 1;
    g.futile = g.runs = 0;
    g_loads.clear();
    g_load_bytes = 0;
    g_sequence = 0;
}

const char* overlay_capture_gate_name() {
    static const char* const kNames[] = {"none", "write-join", "write-retry", "provider-pending",
                                         "disabled", "write-busy", "interval"};
    return g.gate >= 0 && g.gate <= kGateInterval ? kNames[g.gate] : "none";
}

void overlay_capture_backoff_stats(uint32_t* mult, uint32_t* futile) {
    if (mult) *mult = g.multiplier;
    if (futile) *futile = g.futile;
}

void overlay_capture_writer_status(int* armed, int* writer_state, int* has_job, uint32_t* attempts, int* pending,
                                   uint32_t* handoff_attempts) {
    if (armed) *armed = g.armed ? 1 : 0;
    if (writer_state) *writer_state = g.writer_state.load();
    if (has_job) *has_job = g.job ? 1 : 0;
    if (attempts) *attempts = g.job ? g.job->attempts : 0;
    if (pending) *pending = g.pending ? 1 : 0;
    if (handoff_attempts) *handoff_attempts = g.handoff_attempts;
}

void overlay_capture_trigger_stats(int* autocapture, uint32_t* runs, uint64_t* dispatch_pressure) {
    if (autocapture) *autocapture = g.autocapture ? 1 : 0;
    if (runs) *runs = g.runs;
    if (dispatch_pressure) *dispatch_pressure = g.dispatch_pressure;
}

uint64_t overlay_capture_insns_pressure() { return g.insn_pressure; }

// Returns 0 both before the first sample and when the clock has not moved past it.
uint64_t overlay_capture_ms_since_sample() {
    if (!g.sample_ms) return 0;
    const uint64_t now = g_env.ms();
    return now > g.sample_ms ? now - g.sample_ms : 0;
}
