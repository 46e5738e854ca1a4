// The reader behind the disc image code's table of CHD operations.
#include "devices/chd.h"

#include <string>

#include "platform/tell_once.h"

namespace {

int disc_ops_open(const char* path, ChdFile** out) {
    const std::string name = path ? path : "";
    std::string reason;
    const int err = chd_file_open(name, out, &reason);
    // The disc layer reports only that the image did not open; the reason
    // (not a file, a parent CHD, damage, an unknown codec) is worth a line,
    // one per image however often start-up probes it.
    if (err != kChdErrNone) {
        if (reason.rfind(name + ": ", 0) == 0) reason.erase(0, name.size() + 2);
        platform_tell_once("CHD " + name + ": " + reason);
    }
    return err;
}

uint32_t disc_ops_hunk_bytes(ChdFile* file) {
    const ChdHeader* h = chd_file_header(file);
    return h ? h->hunk_bytes : 0;
}

int disc_ops_metadata(ChdFile* file, uint32_t tag, uint32_t index, char* out, uint32_t out_len,
                      uint32_t* result_len) {
    return chd_file_metadata(file, tag, index, out, out_len, result_len);
}

}  // namespace

void chd_install_disc_reader() {
    const DiscChdOps ops{disc_ops_open, disc_ops_hunk_bytes, disc_ops_metadata, chd_file_read_hunk,
                         chd_file_close};
    disc_set_chd_ops(&ops);
}
