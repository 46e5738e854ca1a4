// CD audio play and the XA-ADPCM stream as far as the drive's commands and
// read engine need them: start, stop and reset keep the state the status
// byte, GetLocP and the save block report. Sectors are not yet turned into
// sound: play time does not advance and no sector is taken as XA audio.
#include "devices/cdrom_internal.h"

using namespace cdrom_detail;

namespace {
constexpr int32_t kCddaSectorCycles = 451584;
}

void cdrom_tick_cdda(uint32_t) {}

int cdrom_decode_xa_sector(const uint8_t*, int32_t, const uint8_t*) { return 0; }

void cdrom_xa_reset(bool) {
    g_cd.xa_active = 0;
    g_cd.xa_file = g_cd.xa_channel = g_cd.xa_coding = 255;
    for (int32_t& h : g_cd.xa_hist) h = 0;
}

void cdrom_cdda_stop() {
    g_cd.cdda_playing = 0;
    g_cd.cdda_track = 0;
    g_cd.cdda_countdown = 0;
    g_cd.cdda_report_pending = 0;
}

void cdrom_cdda_start(int32_t lba, int32_t track) {
    g_cd.cdda_playing = 1;
    g_cd.cdda_track = track;
    g_cd.cdda_lba = lba;
    g_cd.cdda_countdown = kCddaSectorCycles;
    g_cd.cdda_report_pending = 0;
}
