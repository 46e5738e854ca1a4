// CRC-32 (the zlib/PNG CRC) and SHA-256: the one implementation of each that
// save states, overlay checks, BIOS and disc checks, the launcher and mods use.
#pragma once

#include <cstddef>
#include <cstdint>

// Raw CRC register step: no initial or final complement, so callers can chain.
// Start from 0xFFFFFFFF, feed the pieces in order, complement the last result.
uint32_t hash_crc32_update(uint32_t reg, const void* data, uint64_t size);

// CRC-32 of one buffer: ~hash_crc32_update(0xFFFFFFFF, data, size).
uint32_t hash_crc32(const void* data, uint64_t size);

// Streaming SHA-256 state; a plain value owned by the caller.
struct Sha256Context {
    uint32_t h[8];
    uint64_t total;
    uint8_t block[64];
    uint64_t buffered;
};

void hash_sha256_init(Sha256Context* ctx);
void hash_sha256_update(Sha256Context* ctx, const void* data, uint64_t size);
// Writes the digest; the context is left as it was (re-init before reuse).
void hash_sha256_final(const Sha256Context* ctx, uint8_t digest[32]);
void hash_sha256(const void* data, uint64_t size, uint8_t digest[32]);

// Chooses the portable SHA-256 block function over the CPU's SHA extensions
// (tests use it to check both); returns whether the extensions are in use.
bool hash_sha256_select_portable(bool portable);
