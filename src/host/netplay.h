// Netplay options and the answers of the absent network transport: a
// requested session never starts, so start-up refuses it and exits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

struct NetplayConfig {
    int32_t enabled;
    int32_t slot;
    int32_t slots;
    int32_t lobby_slots;
    int32_t lobby_mask;
    int32_t input_player;
    int32_t delay;
    int32_t prediction;
    int32_t lobby_flag;
    int32_t force_turn;
    int32_t transport;  // 0 default, 1 ICE, 2 LAN
    int32_t mode;       // 0 delay, 1 rollback
    uint32_t session_id;
    char bind[64];
    char peer[64];
};

void netplay_defaults(NetplayConfig* config);
// Reads an environment through `getenv_fn` (the process's when null).
void netplay_env_overrides(NetplayConfig* config, const char* (*getenv_fn)(const char*) = nullptr);
// Copies at most 63 characters and terminates.
void netplay_copy_address(char (&out)[64], const char* text);

int netplay_session_active();
// Always fails: the transport is not part of this program.
int netplay_start();

// ---- Fixed answers of the absent transport ----
struct NetplayDiscPolicy;
// "off" and two zero counters.
void netplay_status(char* text, int size, int* a, int* b);
const char* netplay_transport();
int netplay_timeout_ms();
// Sessions always have two slots.
int netplay_slot_count(int lobby_slots, int lobby_default, int slot, int pad_count);
// PSX_NETPLAY_TIMING, read once.
bool netplay_timing_enabled();
bool netplay_single_scale();
int netplay_local_slot();
void netplay_present_stamp();
// The frame barrier does nothing without a session.
void netplay_frame_barrier(uint32_t injected_word);
// Creates the software presenter's renderer, texture and staging buffer
// where they are missing (the window must exist): 0, or -1 when one could
// not be made (the frame's present is skipped).
int present_sw_ensure();

// ---- Disc requirements ----
// The game's [netplay] values and its per-disc fingerprint table (upper-
// cased disc file stem to fingerprint), published by start-up.
void netplay_set_disc_requirements(const NetplayDiscPolicy& base,
                                   const std::vector<std::pair<std::string, std::string>>& per_disc);
NetplayDiscPolicy setup_netplay_disc_policy(const std::filesystem::path& disc);
