// The launcher's one background job thread. Whatever job runs when the
// launcher ends is cancelled (the code-generation child it waits on is
// stopped) and joined before launcher_run returns, so no thread outlives
// the model it reports to.
#pragma once

#include <functional>

// Starts `work` on the job thread; false while another job runs.
bool launcher_job_start(std::function<void()> work);
bool launcher_job_running();
// Joins a job that has finished (called once per frame).
void launcher_jobs_poll();
// Asks a running job to stop (through `cancel`, the code generator's
// cancel by default) and joins it.
void launcher_jobs_finish();
// What launcher_jobs_finish calls to stop a running job (tests).
void launcher_jobs_set_cancel(void (*cancel)());
