#include "host/debug_pad.h"

#include "debug/dbg_cmd_run.h"
#include "devices/sio.h"
#include "host/diag_rings.h"
#include "host/input.h"
#include "host/present_diag.h"
#include "savestate/selfcheck.h"

namespace {

void drive(const DbgPadDrive& d) {
    // A word from another component, as the pad reports one: in analog
    // mode its d-pad drives the left stick unless axes were given.
    input_inject_word(d.buttons);
    if (d.axes_valid) sio_set_pad_axes(0, d.axes[0], d.axes[1], d.axes[2], d.axes[3]);
    uint8_t a[4];
    sio_get_pad_axes(0, a);
    selfcheck_record_pad(0, d.buttons, a[0], a[1], a[2], a[3], uint8_t(sio_get_pad_analog_mode(0) != 0));
}

}  // namespace

void host_install_debug_run_hooks() {
    DbgRunHostHooks h{};
    h.mem_samples_json = diag_mem_samples_json;
    h.latency_summary_json = diag_latency_summary_json;
    h.latency_frames_json = diag_latency_frames_json;
    dbg_set_run_host_hooks(&h);
}

void host_debug_pad_frame() {
    DbgPadDrive d;
    if (dbg_scripted_pad_frame(&d)) drive(d);
}

void host_debug_pad_reapply() {
    DbgPadDrive d;
    if (dbg_scripted_pad_current(&d)) drive(d);
}
