// Netplay options and the answers of the absent network transport: a
// requested session never starts, so start-up refuses it and exits.
#pragma once

#include <cstdint>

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
