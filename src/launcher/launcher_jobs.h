// The launcher's background jobs: at most one long operation (prepare or
// generate from a disc, schedule a rebuild, FMV optimisation, toolchain
// install) runs on a thread of its own while the window stays responsive.
// The thread shares only the job record with the window, under one lock;
// the window polls it once per frame and applies a finished job's result.
//
// Whatever job runs when the launcher ends is cancelled (the
// code-generation child it waits on is stopped with its whole process
// group) and joined before launcher_run returns, so no thread outlives the
// launcher.
#pragma once

#include <functional>

struct LauncherModel;

enum JobKind { JOB_PREPARE = 0, JOB_REBUILD = 1, JOB_TOOLCHAIN = 2, JOB_PGO = 3, JOB_FMV_TIMING = 4 };

// ---- starting, polling and finishing jobs (main thread) ----
void job_start_prepare_for(LauncherModel* m, const char* path);
void job_start_prepare(LauncherModel* m);  // declared for the media code in launcher_model.h too
void job_start_rebuild(LauncherModel* m);
void job_start_pgo(LauncherModel* m);
void job_start_toolchain(LauncherModel* m);
void toolchain_keep_current_choice(LauncherModel* m);
void model_request_pgo(LauncherModel* m);
void model_clear_pgo_prompt(LauncherModel* m);
void model_clear_fmv_timing_prompt(LauncherModel* m);
void model_open_generate_prompt(LauncherModel* m);
void model_close_generate_prompt(LauncherModel* m);
void model_confirm_generate(LauncherModel* m);
// Applies a finished job's result to the model; copies progress while one
// runs. Once per frame.
void job_poll(LauncherModel* m);
// The progress channel the callbacks report through (a CodegenProgressFn;
// `job` is the record the thread was given).
void job_progress_report(void* job, float fraction, const char* text);

// ---- the one job thread ----
// Starts `work` on the job thread; false while another job runs or the
// thread cannot be created.
bool launcher_job_start(std::function<void()> work);
bool launcher_job_running();
// Joins a job that has finished (called once per frame).
void launcher_jobs_poll();
// Asks a running job to stop (through `cancel`, the code generator's
// cancel by default) and joins it.
void launcher_jobs_finish();
// What launcher_jobs_finish calls to stop a running job (tests).
void launcher_jobs_set_cancel(void (*cancel)());
// Makes the next thread start fail, as when the system is out of threads
// (tests).
void launcher_jobs_fail_next_start_for_test();
