// The CD-ROM drive as the guest sees it: four byte registers with index
// banks at 0x1F801800-0x1F801803, parameter and response FIFOs, one pending
// interrupt response (INT1-INT5) raised as interrupt line 2, the command set
// with its first and second responses, and the read engine that fetches
// sectors from the mounted disc image into eight data slots read by the
// data register or DMA channel 3. All state is process-wide and main-thread
// only; the clock steps it through cdrom_cycles_to_next_event/cdrom_advance.
#pragma once

#include "devices/cdrom_host.h"
#include "devices/disc_image.h"
#include "devices/dma_host.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t kCdromIrqLine = 2;
constexpr size_t kCdromStateSize = 4931;
constexpr int kCdromSlotBytes = 2340;
constexpr int kCdromSlots = 8;
constexpr int kCdromMaxRoutes = 16;
constexpr int kCdromMaxRouteEntries = 64;
// CD audio plays one sector per this many cycles, whatever the drive speed.
constexpr int32_t kCddaSectorCycles = 451584;

// Status byte bits.
constexpr uint8_t kCdStatError = 0x01;
constexpr uint8_t kCdStatMotor = 0x02;
constexpr uint8_t kCdStatSeekError = 0x04;
constexpr uint8_t kCdStatIdError = 0x08;
constexpr uint8_t kCdStatShellOpen = 0x10;
constexpr uint8_t kCdStatReading = 0x20;
constexpr uint8_t kCdStatSeeking = 0x40;
constexpr uint8_t kCdStatPlaying = 0x80;

// Mode byte bits.
constexpr uint8_t kCdModeCdda = 0x01;
constexpr uint8_t kCdModeAutoPause = 0x02;
constexpr uint8_t kCdModeReport = 0x04;
constexpr uint8_t kCdModeXaFilter = 0x08;
constexpr uint8_t kCdModeWholeSector = 0x20;
constexpr uint8_t kCdModeXaAdpcm = 0x40;
constexpr uint8_t kCdModeDoubleSpeed = 0x80;

struct CdDataSlot {
    uint8_t data[kCdromSlotBytes];
    int32_t length;  // 0 = empty
    int32_t pos;
};

struct WarmCdRoute {
    int32_t arm_lba;
    int32_t lbas[kCdromMaxRouteEntries];
    int32_t count;
    int32_t rate;  // sectors per 564,480-cycle frame
};

// One read burst: sectors delivered with no more than 30 host frames between
// them.
struct CdromBurst {
    uint32_t first_frame, last_frame;
    uint64_t first_ms, last_ms;
    uint32_t sectors;
    int32_t rate;
    int32_t divisor;
};

struct CdromCounters {
    uint64_t data_ready;
    uint64_t pended;
    uint64_t lost;
    uint64_t overwritten;
    uint64_t lag;
    uint64_t stalls;
    uint64_t stalled_cycles;
    uint64_t route_matches, route_mismatches, route_sectors;
    uint64_t consumer_waits, consumer_wait_cycles;
    uint64_t read_start_count, read_start_cycles;
    uint64_t pause_count, pause_cycles;
    uint64_t seek_count, seek_cycles;
    uint64_t motor_count, motor_cycles;
    uint64_t stop_count, stop_cycles;
};

struct CdromState {
    // Registers, FIFOs and the response model.
    uint8_t index;
    uint8_t status;
    uint8_t request;
    uint8_t irq_enable;
    uint8_t irq_type;
    int32_t irq_raised;
    int32_t response_seq, raised_seq;
    uint64_t irq_deadline;
    uint8_t params[16];
    int32_t param_count;
    uint8_t response[16];
    int32_t response_pos, response_len;
    uint8_t mode;
    uint8_t filter_file, filter_channel;
    uint8_t muted;
    uint8_t setloc_m, setloc_s, setloc_f;
    int32_t setloc_lba;
    int32_t setloc_pending;
    int32_t far_seek;
    uint8_t pending_cmd;
    int32_t pending_active;
    uint64_t pending_deadline;
    int32_t pending_scheduled;
    uint8_t queued_cmd;
    uint8_t queued_params[16];
    int32_t queued_count, queued_active;
    char region[4];
    uint8_t volume_latch[4], volume_applied[4];
    DiscImage* disc;

    // Read engine.
    int32_t reading;
    uint8_t read_cmd;
    int32_t read_m, read_s, read_f;
    int32_t read_delay;
    uint64_t next_sector_at;
    int32_t stall_cycles;
    uint8_t held, held_status;
    int32_t held_slot;
    uint64_t release_at;
    CdDataSlot slots[kCdromSlots];
    int32_t current_slot, newest_slot;
    uint8_t last_sector[kCdromSlotBytes];
    int32_t last_lba, last_length;
    uint32_t last_frame;
    uint8_t last_mode_reg, last_raw;
    uint8_t last_hdr_mode, last_file, last_channel, last_submode, last_coding;
    int32_t divisor;
    int32_t divisor_configured;
    int32_t instant_budget;
    WarmCdRoute routes[kCdromMaxRoutes];
    int32_t route_count;
    int32_t routes_configured, routes_enabled, route_armed, route_active;
    int32_t armed_lba, last_route_lba, active_route, next_entry;
    int32_t boost_vblanks;
    int32_t have_burst;
    CdromBurst burst;
    CdromCounters counters;

    // CD audio play and the XA stream (kept here so the save block and the
    // commands that start and stop them have one home).
    int32_t cdda_playing, cdda_track, cdda_lba, cdda_countdown, cdda_report_pending;
    uint64_t cdda_sectors;
    int32_t xa_active;
    uint8_t xa_file, xa_channel, xa_coding;
    int32_t xa_hist[4];  // left newest, left older, right newest, right older
};

const CdromState& cdrom_state();

// Registers and commands.
uint8_t cdrom_read(uint32_t address);
void cdrom_write(uint32_t address, uint8_t value);
void cdrom_execute_command(uint8_t cmd);
void cdrom_queue_irq(uint8_t type);
void cdrom_deliver_irq();
void cdrom_finish_command();
void cdrom_run_queued_command();

// Event stepping: the clock calls advance after it has moved by `cycles`.
void cdrom_advance(uint32_t cycles);
uint32_t cdrom_cycles_to_next_event(uint32_t irq_mask);

// Hands the drive the core's clock and interrupt line, registers it with the
// clock's device stepping and the bus's CD-ROM registers. Start-up calls it
// once; tests drive the drive through cdrom_set_host instead.
void cdrom_attach_to_core();

// Lifecycle. A null path resets and keeps the mounted image.
void cdrom_reset_and_mount(const char* path);
void cdrom_force_reinsert();
void cdrom_set_region_string(const char* four);
int cdrom_has_disc();

// Disc accessors, all safe without an image.
DiscImage* disc_open_image(const char* path);
void cdrom_disc_free(DiscImage* image);
int cdrom_read_raw_patched(DiscImage* image, int32_t lba, uint8_t* buffer, size_t length);
int cdrom_read_user_patched(DiscImage* image, int32_t lba, uint8_t* buffer);
uint32_t cdrom_disc_total_sectors(const DiscImage* image);
int cdrom_disc_track_count(const DiscImage* image);
int cdrom_disc_track_is_audio(const DiscImage* image, int n);
uint32_t cdrom_disc_track_pregap(const DiscImage* image, int n);
uint32_t cdrom_disc_track_start(const DiscImage* image, int n);

// Read engine.
void cdrom_start_read(uint8_t cmd);
void cdrom_tick_read(uint32_t cycles);
int cdrom_fetch_sector(int32_t m, int32_t s, int32_t f);
int32_t cdrom_read_delay(int32_t base);
int32_t cdrom_route_read_delay(int32_t base);

// DMA channel 3 and the data register.
int cdrom_dma_data_ready();
uint32_t cdrom_dma_read_word();
uint32_t cdrom_dma_sector_words();
int cdrom_data_ready();
int32_t cdrom_setloc_lba();
void cdrom_dma_snapshot(DmaCdromSnapshot* out);
// Fills the CD-ROM members of a DMA host table with the functions above.
void cdrom_fill_dma_host(DmaHost* host);

// Queries for the host's fast-forward, rewind and movie logic.
int cdrom_reading_data();
int cdrom_xa_stream_active();
int cdrom_streaming_active();
int cdrom_busy();
uint64_t cdrom_dataready_count();
// Interrupts the drive has raised since start-up.
uint64_t cdrom_irq_delivered_count();

// Speed modes and warm routes (configured at start-up).
void cdrom_set_speed_divisor(int divisor);
// Puts the configured divisor into effect; the guest core calls it through
// cdrom_apply_speed_divisor when the BIOS hands over to the game.
void cdrom_speed_divisor_take_effect();
void cdrom_set_instant_budget(int sectors_per_frame);
int cdrom_get_instant_budget();
void cdrom_add_warm_route(int32_t arm_lba, const int32_t* lbas, int count, int rate);
void cdrom_set_warm_routes_enabled(int enabled);
// The warm-route tracker's view of a new SetLoc target.
void cdrom_route_note_setloc(int32_t target);

// Save states.
size_t cdrom_state_size();
// Writes the block (a null buffer only sizes it); returns its length.
size_t cdrom_save_state(uint8_t* buffer);
int cdrom_load_state(const uint8_t* buffer, size_t size);
void cdrom_arm_post_load_boost();
void cdrom_post_load_boost_vblank();
int cdrom_post_load_boost_frames();
int cdrom_post_load_boost_active();

// CD audio and the XA stream (the audio side fills these in).
void cdrom_tick_cdda(uint32_t cycles);
// Returns 1 when the fetched sector was consumed as XA audio.
int cdrom_decode_xa_sector(const uint8_t* raw, int32_t lba, const uint8_t header[5]);
void cdrom_xa_reset(bool empty_fifo);
void cdrom_cdda_stop();
void cdrom_cdda_start(int32_t lba, int32_t track);

// Diagnostic recording (the trace and command-history rings fill these in).
void cdrom_trace(char kind, int32_t value, int32_t argument, uint8_t width);
void cdrom_record_command(char kind, uint8_t command, const uint8_t* params, int count);
