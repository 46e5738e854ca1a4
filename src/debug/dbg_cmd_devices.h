// Debug commands of the peripheral devices: the motion decoder and FMV
// state; CD reads, CD timing and load acceleration; the CD-ROM and DMA
// controllers; the SIO port with its pads and memory cards; the SPU and the
// audio path. They read the devices' own state and rings at the poll
// point; the host shell's part (FMV values, load acceleration, load
// transitions, host audio, the card read and write rings) comes through the
// hooks below, which start-up installs.
#pragma once

#include <cstdint>

struct CardReadNote;
struct CardWriteMatch;

// One load-transition edge of the frame step.
struct DbgLoadTransition {
    uint32_t frame;
    uint32_t host_ms;
    uint32_t read, load, turbo, load_run;
};

struct DbgDeviceHostHooks {
    // FMV skip values and the game configuration path (null when none).
    void (*fmv_state)(int* auto_skip, int* total_table, int* movie_id, int* no_xa_hold, const char** config_path);
    // Load acceleration: the switch, the accelerated-frame count.
    int (*turbo_loads)();
    void (*set_turbo_loads)(int on);
    uint64_t (*turbo_frames)();
    // The turbo audio sink: switch, active flag, discarded SPU frames.
    int (*turbo_audio_sink)();
    void (*set_turbo_audio_sink)(int on);
    int (*turbo_audio_sink_active)();
    uint64_t (*discarded_spu_frames)();
    uint64_t (*transition_count)();
    bool (*transition_read)(uint64_t seq, DbgLoadTransition* out);
    // The host audio output (see audio_stats in the host).
    int (*audio_stats)(double* fill, double* target, uint64_t* underruns, uint64_t* overflow_drops,
                       double* correction, int* legacy, int* rate);
    // Card read summaries and card-data writes kept by the host.
    uint32_t (*card_read_ring)(const CardReadNote** out);
    void (*card_read_reset)();
    uint32_t (*card_write_ring)(const CardWriteMatch** out, uint64_t* total, uint32_t* write_index);
    void (*card_write_reset)();
};
void dbg_set_device_host_hooks(const DbgDeviceHostHooks* hooks);

// ---- MDEC and FMV ------------------------------------------------------
void dbg_cmd_mdec_state(int32_t id, const char* line);
void dbg_cmd_mdec_trace(int32_t id, const char* line);
void dbg_cmd_mdec_trace_clear(int32_t id, const char* line);
void dbg_cmd_fmv_state(int32_t id, const char* line);

// ---- CD reads, CD timing and load acceleration -------------------------
void dbg_cmd_cd_read_log(int32_t id, const char* line);
void dbg_cmd_cdrom_instant_rate(int32_t id, const char* line);
void dbg_cmd_cd_overwrite(int32_t id, const char* line);
void dbg_cmd_turbo_loads(int32_t id, const char* line);
void dbg_cmd_turbo_audio_sink(int32_t id, const char* line);
void dbg_cmd_load_transitions(int32_t id, const char* line);
void dbg_cmd_cdrom_bursts(int32_t id, const char* line);
void dbg_cmd_cdrom_timing(int32_t id, const char* line);
void dbg_cmd_cdrom_timing_dump(int32_t id, const char* line);

// ---- CD-ROM and DMA ----------------------------------------------------
void dbg_cmd_cdrom_state(int32_t id, const char* line);
void dbg_cmd_cdrom_sector_dump(int32_t id, const char* line);
void dbg_cmd_cdrom_sector_history(int32_t id, const char* line);
void dbg_cmd_cdrom_sector_history_clear(int32_t id, const char* line);
void dbg_cmd_cdrom_command_history(int32_t id, const char* line);
void dbg_cmd_cdrom_command_history_clear(int32_t id, const char* line);
void dbg_cmd_cdrom_trace_dump(int32_t id, const char* line);
void dbg_cmd_cdrom_trace_clear(int32_t id, const char* line);
void dbg_cmd_dma_state(int32_t id, const char* line);
void dbg_cmd_dma_trace_dump(int32_t id, const char* line);
void dbg_cmd_dma_trace_clear(int32_t id, const char* line);
void dbg_cmd_dma_cdrom_history(int32_t id, const char* line);
void dbg_cmd_warm_cd_route(int32_t id, const char* line);

// ---- SIO, pads and memory cards ----------------------------------------
void dbg_cmd_sio_state(int32_t id, const char* line);
void dbg_cmd_mc_status(int32_t id, const char* line);
void dbg_cmd_pace_state(int32_t id, const char* line);
void dbg_cmd_sio_burst_stats(int32_t id, const char* line);
void dbg_cmd_sio_arm_audit(int32_t id, const char* line);
void dbg_cmd_card_buffer_dump(int32_t id, const char* line);
void dbg_cmd_imask_trace(int32_t id, const char* line);
void dbg_cmd_card_handoff(int32_t id, const char* line);
void dbg_cmd_sio_trace(int32_t id, const char* line);
void dbg_cmd_sio_trace_window(int32_t id, const char* line);
void dbg_cmd_sio_irq_dump(int32_t id, const char* line);
void dbg_cmd_sio_irq_window(int32_t id, const char* line);
void dbg_cmd_card_txn_dump(int32_t id, const char* line);
void dbg_cmd_card_read_summary(int32_t id, const char* line);
void dbg_cmd_card_read_summary_reset(int32_t id, const char* line);
void dbg_cmd_card_data_writes(int32_t id, const char* line);
void dbg_cmd_card_data_writes_reset(int32_t id, const char* line);

// ---- SPU and audio -----------------------------------------------------
void dbg_cmd_spu_status(int32_t id, const char* line);
void dbg_cmd_spu_voices(int32_t id, const char* line);
void dbg_cmd_spu_ram(int32_t id, const char* line);
void dbg_cmd_spu_events(int32_t id, const char* line);
void dbg_cmd_spu_events_reset(int32_t id, const char* line);
void dbg_cmd_audio_stats(int32_t id, const char* line);
void dbg_cmd_audio_wav(int32_t id, const char* line);
void dbg_cmd_audio_events(int32_t id, const char* line);
