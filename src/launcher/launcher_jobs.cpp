/*
 * Runs the launcher's long host operations one at a time on a single background thread and carries
 * their outcome into the model. A job_start_ function checks the model, fills the shared record
 * after job_reset and starts the thread, which calls the host callback and sets the record's done
 * flag. job_poll, called repeatedly while job_running is set, moves progress across, then joins
 * the thread and applies the result, which may start a rebuild or set the exit code.
 * launcher_jobs_finish cancels and joins whatever still runs, and must come before the model is
 * destroyed.
 */
#include "launcher/launcher_jobs.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "codegen/codegen.h"
#include "launcher/launcher_model.h"

namespace {

// ---- the one job thread ----

std::thread g_thread;
// Tells whether the thread's work has returned, for any job given to launcher_job_start. The
// record's own done flag says that its result can be read, which happens slightly earlier.
std::atomic<bool> g_done{true};
// Called by launcher_jobs_finish when a job is still working; launcher_jobs_set_cancel replaces
// it.
void (*g_cancel)() = codegen_cancel;
bool g_fail_next_start = false;

// ---- the job record ----

struct LauncherJob {
    const LauncherModel* model;  // compared, never dereferenced by the thread
    LauncherGenerateFn generate;
    LauncherExtraActionFn extra_action;
    LauncherCodegenOpFn op;
    char media_path[kLauncherPathBytes];
    char result[kLauncherPathBytes];
    char error[256];
    char progress_text[256];
    char toolchain_zip[kLauncherPathBytes];
    float progress;
    int kind;
    // 0 installs from the given zip, 1 downloads, 2 downloads an update; job_start_toolchain picks
    // its progress text by it.
    int toolchain_mode;
    int ok;
    // Stored with release by the thread and loaded with acquire by job_poll, which makes ok,
    // result and error visible although the thread writes them without the mutex.
    std::atomic<int> done;
    // Set by job_progress_report and cleared by job_poll, so the model is updated only when there
    // is news.
    int dirty;
};

// Guards the progress fields, which both threads touch while a job runs, and the handover of the
// record between jobs.
std::mutex g_job_mu;
LauncherJob g_job;

void job_reset(const LauncherModel* m, int kind) {
    std::lock_guard<std::mutex> lock(g_job_mu);
    g_job.model = m;
    g_job.generate = nullptr;
    g_job.extra_action = nullptr;
    g_job.op = nullptr;
    g_job.media_path[0] = g_job.result[0] = g_job.error[0] = g_job.progress_text[0] = g_job.toolchain_zip[0] = '\0';
    // Negative means that no fraction is known yet.
    g_job.progress = -1.0f;
    g_job.kind = kind;
    g_job.toolchain_mode = 0;
    g_job.ok = 0;
    // Relaxed is enough: the thread that will set it has not been started, and starting it orders
    // the earlier writes.
    g_job.done.store(0, std::memory_order_relaxed);
    g_job.dirty = 0;
}

const char* missing_callback_text(int kind) {
    switch (kind) {
        case JOB_REBUILD: return "No rebuild callback.";
        case JOB_TOOLCHAIN: return "No toolchain ensure callback.";
        case JOB_PGO: return "No PGO optimize callback.";
        case JOB_FMV_TIMING: return "No FMV timing optimize callback.";
        default: return "No prepare callback.";
    }
}

// The thread body: the callback travels in the record, so the thread never
// reads the model (which may be gone by the time the callback returns).
void job_thread_main(LauncherJob* job) {
    job->result[0] = '\0';
    job->error[0] = '\0';
    job->ok = 0;
    int ok = 0;
    switch (job->kind) {
        case JOB_REBUILD:
        case JOB_PGO:
        case JOB_FMV_TIMING:
            if (job->op)
                ok = job->op(job->result, sizeof job->result, job->error, sizeof job->error, job_progress_report, job);
            else text_copy(job->error, sizeof job->error, missing_callback_text(job->kind));
            break;
        case JOB_TOOLCHAIN:
            if (job->op) {
                // The install operation takes the zip (empty: none) in its
                // out buffer.
                text_copy(job->result, sizeof job->result, job->toolchain_zip);
                ok = job->op(job->result, sizeof job->result, job->error, sizeof job->error, job_progress_report, job);
                // Overwrites the buffer so that a zip path left in it is not taken for a result.
                text_copy(job->result, sizeof job->result, ok ? "ok" : "");
            } else {
                text_copy(job->error, sizeof job->error, missing_callback_text(job->kind));
            }
            break;
        default:
            // generate takes precedence. extra_action has no progress parameter, so such a job
            // shows no fraction.
            if (job->generate)
                ok = job->generate(job->media_path, job->result, sizeof job->result, job->error, sizeof job->error,
                                   job_progress_report, job);
            else if (job->extra_action)
                ok = job->extra_action(job->media_path, job->result, sizeof job->result, job->error,
                                       sizeof job->error);
            else text_copy(job->error, sizeof job->error, missing_callback_text(JOB_PREPARE));
            break;
    }
    job->ok = ok != 0;
    job->done.store(1, std::memory_order_release);
}

bool job_start_thread(LauncherModel* m) {
    // Set before the thread starts and taken back if that fails; while it is set, the other start
    // functions refuse to run.
    m->job_running = true;
    m->job_spinner = 0.0f;
    m->job_progress = -1.0f;
    m->job_error[0] = '\0';
    if (!launcher_job_start([] { job_thread_main(&g_job); })) {
        m->job_running = false;
        text_copy(m->job_error, sizeof m->job_error, "Failed to start prepare thread.");
        m->job_text[0] = '\0';
        return false;
    }
    return true;
}

const char* or_text(const char* given, const char* fallback) { return given && given[0] ? given : fallback; }

bool update_pending(const LauncherModel* m) {
    // An update matters only when a working toolchain exists to be replaced and the player has not
    // chosen to keep it.
    return m->toolchain_usable && m->toolchain_update_available && !m->toolchain_keep_current;
}

// Asks the host whether a usable toolchain is present now.
bool toolchain_status(LauncherModel* m) {
    if (!m->toolchain_status) return false;
    char buf[64] = {};
    // Only the return value is used; the text the host writes into buf is dropped.
    return m->toolchain_status(buf, sizeof buf) != 0;
}

void mark_toolchain_ready(LauncherModel* m) {
    m->toolchain_usable = true;
    m->toolchain_step_done = true;
}

void show_wizard_after_failure(LauncherModel* m) {
    // The set-up pages come back only if the job began there, through a BIOS switch or a forced
    // set-up; otherwise the error text alone tells of the failure.
    if (m->setup_after_switch || m->setup_forced) {
        m->setup_visible = true;
        m->toolchain_step_done = true;
    }
    m->setup_after_switch = false;
}

}  // namespace

// ---- starts ----

void job_start_prepare_for(LauncherModel* m, const char* path) {
    if (!m || m->job_running || !path || !path[0] || (!m->generate && !m->extra_action)) return;
    // Selects the medium only when the path differs from the current one, so preparing the disc
    // already chosen does not select it again.
    if (!m->media_path_set || std::strcmp(m->media_path, path) != 0) media_select(m, path);
    selection_files_write(m);
    job_reset(m, JOB_PREPARE);
    g_job.generate = m->generate;
    // Left null when generate exists, so the record names a single callback.
    g_job.extra_action = m->generate ? nullptr : m->extra_action;
    text_copy(g_job.media_path, sizeof g_job.media_path, path);
    m->job_error[0] = '\0';
    m->job_title[0] = '\0';
    text_copy(m->job_text, sizeof m->job_text, or_text(m->generate_progress_text, "Preparing disc image\xE2\x80\xA6"));
    job_start_thread(m);
}

void job_start_prepare(LauncherModel* m) {
    if (!m || m->job_running) return;
    if (!m->codegen_present) {
        // Without code generation there is no build to complete a BIOS switch, so the switch is
        // undone.
        bios_switch_revert(m);
        m->setup_after_switch = false;
        return;
    }
    m->setup_visible = false;
    m->bios_switch_prompt = false;
    m->generate_prompt = false;
    if (m->toolchain_managed) {
        // Asks the host again, because the toolchain may have appeared since the model last
        // looked.
        if (toolchain_status(m)) mark_toolchain_ready(m);
        if (!m->toolchain_usable) {
            bios_switch_revert(m);
            if (m->setup_after_switch || m->setup_forced) {
                m->setup_visible = true;
                // Reopens the set-up pages at the toolchain step, since that is what is lacking;
                // the path below, where the disc or the callback is lacking, marks the step done
                // instead.
                m->toolchain_step_done = false;
            }
            m->setup_after_switch = false;
            return;
        }
    }
    if (m->media_path_set && m->media_path[0] && (m->generate || m->extra_action)) {
        selection_files_write(m);
        // A local copy, so the argument does not point into the model that the called function
        // works on.
        char path[kLauncherPathBytes];
        text_copy(path, sizeof path, m->media_path);
        job_start_prepare_for(m, path);
        return;
    }
    bios_switch_revert(m);
    m->setup_visible = true;
    m->toolchain_step_done = true;
    m->setup_after_switch = false;
}

void job_start_rebuild(LauncherModel* m) {
    if (!m || m->job_running) return;
    job_reset(m, JOB_REBUILD);
    // May be null: the thread then fails with "No rebuild callback.", which job_poll reports like
    // any other failed rebuild.
    g_job.op = m->schedule_rebuild;
    text_copy(g_job.media_path, sizeof g_job.media_path, m->media_path);
    text_copy(m->job_text, sizeof m->job_text, or_text(m->rebuild_progress_text, "Building game\xE2\x80\xA6"));
    job_start_thread(m);
}

void job_start_pgo(LauncherModel* m) {
    if (!m || m->job_running || !m->fmv_optimize) return;
    // The prompt counts as answered even if the missing disc stops the job.
    m->pgo_prompt = false;
    if (!m->media_path_set || !m->media_path[0]) {
        text_copy(m->job_error, sizeof m->job_error, "Select a disc image before optimizing FMV.");
        return;
    }
    job_reset(m, JOB_PGO);
    g_job.op = m->fmv_optimize;
    text_copy(g_job.media_path, sizeof g_job.media_path, m->media_path);
    text_copy(m->job_title, sizeof m->job_title, "Optimize FMV Playback");
    text_copy(m->job_text, sizeof m->job_text,
              or_text(m->pgo_progress_text, "Optimizing FMV (instrument \xE2\x86\x92 train \xE2\x86\x92 rebuild)\xE2\x80\xA6"));
    job_start_thread(m);
}

void job_start_toolchain(LauncherModel* m) {
    if (!m || m->job_running) return;
    if (!m->toolchain_managed) {
        mark_toolchain_ready(m);
        return;
    }
    const bool pending = update_pending(m);
    // The host is asked only when the model does not already know of a usable toolchain. A pending
    // update skips this shortcut and goes on to the install.
    if ((m->toolchain_usable || toolchain_status(m)) && !pending) {
        mark_toolchain_ready(m);
        m->job_error[0] = '\0';
        text_copy(m->job_text, sizeof m->job_text, "Using existing portable toolchain.");
        return;
    }
    if (!m->toolchain_ensure) {
        text_copy(m->job_error, sizeof m->job_error, "Toolchain install is not available in this build.");
        return;
    }
    // An install needs a source: permission to download or a chosen zip.
    if (!(m->toolchain_usable && !pending) && !m->toolchain_auto_download && !m->toolchain_zip_path[0]) {
        text_copy(m->job_error, sizeof m->job_error,
                  "Select a cmake-clang-v1 toolchain zip, or enable automatic download.");
        return;
    }
    job_reset(m, JOB_TOOLCHAIN);
    g_job.op = m->toolchain_ensure;
    if (m->toolchain_auto_download) {
        // With downloads allowed, a pending update gives 2 and a first install 1; without them the
        // zip is used in both cases.
        g_job.toolchain_mode = pending ? 2 : 1;
    } else {
        g_job.toolchain_mode = 0;
        text_copy(g_job.toolchain_zip, sizeof g_job.toolchain_zip, m->toolchain_zip_path);
    }
    text_copy(m->job_title, sizeof m->job_title, pending ? "Updating build tools\xE2\x80\xA6" : "Installing build tools\xE2\x80\xA6");
    text_copy(m->job_text, sizeof m->job_text,
              g_job.toolchain_mode == 2   ? "Downloading toolchain update\xE2\x80\xA6"
              : g_job.toolchain_mode == 1 ? "Downloading portable cmake/clang\xE2\x80\xA6"
                                          : "Installing toolchain from zip\xE2\x80\xA6");
    job_start_thread(m);
}

void toolchain_keep_current_choice(LauncherModel* m) {
    if (!m || !m->toolchain_managed || !m->toolchain_usable || !m->toolchain_update_available) return;
    // Makes update_pending false, so the next job_start_toolchain accepts the present toolchain
    // instead of fetching the update.
    m->toolchain_keep_current = true;
    m->toolchain_step_done = true;
    m->job_error[0] = '\0';
    text_copy(m->job_text, sizeof m->job_text, "Keeping current toolchain \xE2\x80\x94 continue with BIOS and disc.");
}

void model_request_pgo(LauncherModel* m) {
    // Only raises the question; the job itself begins in job_start_pgo.
    if (m && !m->job_running && m->fmv_optimize) m->pgo_prompt = true;
}
void model_clear_pgo_prompt(LauncherModel* m) {
    if (m) m->pgo_prompt = false;
}
void model_clear_fmv_timing_prompt(LauncherModel* m) {
    if (m) m->fmv_timing_prompt = false;
}
void model_open_generate_prompt(LauncherModel* m) {
    if (m) m->generate_prompt = true;
}
void model_close_generate_prompt(LauncherModel* m) {
    if (m) m->generate_prompt = false;
}
void model_confirm_generate(LauncherModel* m) {
    // While a job runs this returns before closing the prompt, so the confirmation is not lost.
    if (!m || m->job_running) return;
    m->generate_prompt = false;
    job_start_prepare(m);
}

// ---- progress and completion ----

void job_progress_report(void* job, float fraction, const char* text) {
    auto* j = static_cast<LauncherJob*>(job);
    if (!j) return;
    // Runs on the job thread, so it writes to the record under the mutex and leaves the model to
    // job_poll.
    std::lock_guard<std::mutex> lock(g_job_mu);
    j->progress = fraction;
    if (text && text[0]) text_copy(j->progress_text, sizeof j->progress_text, text);
    j->dirty = 1;
}

void job_poll(LauncherModel* m) {
    if (!m || !m->job_running) return;
    // Advances with each poll, not with time: about 50 polls make one turn.
    m->job_spinner += 0.02f;
    if (m->job_spinner > 1.0f) m->job_spinner = 0.0f;
    int kind, ok;
    char result[kLauncherPathBytes], error[256];
    {
        std::lock_guard<std::mutex> lock(g_job_mu);
        // A record started for another model, or already consumed, is left alone.
        const bool mine = g_job.model == m;
        if (mine && g_job.dirty) {
            // A negative fraction keeps the last one shown: after 0.4, a report of -1 with a new
            // text changes the text and leaves the bar at 0.4.
            if (g_job.progress >= 0.0f) m->job_progress = g_job.progress;
            if (g_job.progress_text[0]) text_copy(m->job_text, sizeof m->job_text, g_job.progress_text);
            g_job.dirty = 0;
        }
        if (!mine || !g_job.done.load(std::memory_order_acquire)) return;
        kind = g_job.kind;
        ok = g_job.ok;
        // Copied out under the lock, because a chained job below resets the record.
        text_copy(result, sizeof result, g_job.result);
        text_copy(error, sizeof error, g_job.error);
        // Marks the record as consumed, so its result is applied once.
        g_job.model = nullptr;
    }
    // The thread has published its last write; it ends now, so a job the
    // result chains on (the rebuild after a generate) finds it free.
    if (g_thread.joinable()) g_thread.join();
    // Cleared before the result is handled; otherwise job_start_rebuild would see a running job
    // and return.
    m->job_running = false;
    m->job_progress = -1.0f;

    if (kind == JOB_TOOLCHAIN) {
        m->job_title[0] = '\0';
        if (ok) {
            m->toolchain_usable = true;
            m->toolchain_update_available = false;
            m->toolchain_keep_current = false;
            m->toolchain_step_done = true;
            m->job_error[0] = '\0';
            text_copy(m->job_text, sizeof m->job_text, "Build tools ready \xE2\x80\x94 continue with BIOS and disc.");
        } else {
            m->job_text[0] = '\0';
            text_copy(m->job_error, sizeof m->job_error, or_text(error, "Toolchain install failed."));
        }
        return;
    }
    // Numbers outside the known range are handled as a prepare too, which keeps them from indexing
    // the text tables further down.
    if (kind == JOB_PREPARE || kind < 0 || kind > JOB_FMV_TIMING) {
        // Success without a path counts as failure, since there would be no disc to select.
        if (ok && result[0]) {
            media_select(m, result);
            m->job_error[0] = '\0';
            // With a build to follow, a BIOS switch stays open here; the rebuild's outcome
            // finishes or reverts it.
            if (m->build_after_generate && m->schedule_rebuild) {
                text_copy(m->job_text, sizeof m->job_text,
                          or_text(m->generate_done_text, "Sources ready \xE2\x80\x94 starting build\xE2\x80\xA6"));
                job_start_rebuild(m);
            } else {
                bios_switch_finish(m);
                m->setup_after_switch = false;
                m->setup_job_done = true;
                text_copy(m->job_text, sizeof m->job_text, or_text(m->generate_done_text, "Disc ready."));
            }
            return;
        }
        if (m->bios_switch_active) {
            // The new BIOS never reached a build: the old one stands again.
            bios_switch_revert(m);
        }
        m->job_text[0] = '\0';
        text_copy(m->job_error, sizeof m->job_error, or_text(error, "Disc prepare failed."));
        show_wizard_after_failure(m);
        return;
    }
    // Indexed by job kind; the null places belong to the prepare and toolchain jobs, which have
    // returned above.
    static const char* const kDone[] = {nullptr, "Build complete.", nullptr, "FMV optimize complete.",
                                        "FMV timing applied."};
    static const char* const kRestart[] = {nullptr, "Build complete \xE2\x80\x94 restarting\xE2\x80\xA6", nullptr,
                                           "FMV optimize complete \xE2\x80\x94 restarting\xE2\x80\xA6",
                                           "FMV timing applied \xE2\x80\x94 restarting\xE2\x80\xA6"};
    static const char* const kFailed[] = {nullptr, "Rebuild failed.", nullptr, "FMV optimize failed.",
                                          "FMV timing apply failed."};
    if (ok) {
        // For a build the result is the program to start next; launcher_run copies it out when the
        // exit code is 3.
        text_copy(m->relaunch_path, sizeof m->relaunch_path, result);
        bios_switch_finish(m);
        m->setup_after_switch = false;
        selection_files_write(m);
        m->setup_job_done = true;
        const char* done_text = kind == JOB_REBUILD ? m->rebuild_done_text : kind == JOB_PGO ? m->pgo_done_text : nullptr;
        text_copy(m->job_text, sizeof m->job_text, or_text(done_text, kDone[kind]));
        m->job_error[0] = '\0';
        if (m->restart_after_build) {
            text_copy(m->job_text, sizeof m->job_text, kRestart[kind]);
            // Ends the frame loop's run with the relaunch code; without restart_after_build the
            // launcher stays open and shows the done text.
            m->exit_code = 3;
        }
        return;
    }
    // A failed build puts the earlier BIOS back, as the game was not rebuilt for the new one.
    bios_switch_revert(m);
    m->job_text[0] = '\0';
    text_copy(m->job_error, sizeof m->job_error, or_text(error, kFailed[kind]));
    show_wizard_after_failure(m);
}

// ---- the one job thread ----

bool launcher_job_start(std::function<void()> work) {
    // Joins a thread that has finished but was not collected, so a thread still joinable after
    // this is a job at work.
    launcher_jobs_poll();
    if (g_thread.joinable()) return false;
    if (g_fail_next_start) {
        g_fail_next_start = false;
        return false;
    }
    static std::once_flag exit_hook;
    // Leaving the process (exit() from anywhere) with a job still running
    // stops and joins it first: a joinable thread destroyed at exit would
    // abort the process.
    std::call_once(exit_hook, [] { std::atexit(launcher_jobs_finish); });
    // Has to precede the thread's creation: set afterwards, it could overwrite the true of a very
    // short job, which would then look unfinished for good.
    g_done = false;
    try {
        g_thread = std::thread([w = std::move(work)] {
            w();
            g_done = true;
        });
    } catch (const std::system_error&) {
        // No thread exists after this failure, so the flag returns to its idle value.
        g_done = true;
        return false;
    }
    return true;
}

bool launcher_job_running() { return g_thread.joinable() && !g_done; }

void launcher_jobs_poll() {
    // Joins only when the work has returned, so the caller does not wait for a job in progress.
    if (g_thread.joinable() && g_done) g_thread.join();
}

void launcher_jobs_finish() {
    if (g_thread.joinable()) {
        // Cancelling is a request; the join still waits until the callback returns. Calling this
        // again with no thread left does no more than clear the record's model.
        if (!g_done && g_cancel) g_cancel();
        g_thread.join();
    }
    // A record left behind belongs to no model any more.
    std::lock_guard<std::mutex> lock(g_job_mu);
    g_job.model = nullptr;
}

// Null restores the default, codegen_cancel.
void launcher_jobs_set_cancel(void (*cancel)()) { g_cancel = cancel ? cancel : codegen_cancel; }

// Works once: the next start that finds the thread free fails and clears the flag.
void launcher_jobs_fail_next_start_for_test() { g_fail_next_start = true; }
