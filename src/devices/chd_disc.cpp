// The reader behind the disc image code's table of CHD operations.
#include "devices/chd.h"

#include <cstdio>
#include <string>

namespace {

int disc_ops_open(const char* path, ChdFile** out) {
    std::string reason;
    const int err = chd_file_open(path ? path : "", out, &reason);
    // The disc layer reports only that the image did not open; the reason
    // (a parent CHD, damage, an unknown codec) is worth a line.
    if (err != kChdErrNone) std::fprintf(stderr, "kelvane: CHD %s: %s\n", path ? path : "", reason.c_str());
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
