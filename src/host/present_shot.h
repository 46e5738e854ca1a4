// Screenshots of exactly what the window shows (OSD included), taken at the
// next present, and the small PNG writer they use: 8-bit RGB in one IDAT of
// stored deflate blocks.
#pragma once

#include <cstdint>
#include <cstdio>

// Queues a screenshot for the next present; 0 for no path or a headless run.
int frame_request_present_shot(const char* path);
// The presenter takes the pending path (1) or finds none (0).
int frame_take_present_shot(char* path, int size);
void frame_present_shot_done(int written);
int frame_present_shot_ok();
uint32_t frame_present_shot_seq();

// Writes the image as a PNG; 1 on success. Fails (0) when a buffer cannot
// be allocated or a write fails.
int png_write_image(std::FILE* file, const uint8_t* rgb, uint32_t width, uint32_t height);
int png_write_chunk(std::FILE* file, const char* type, const uint8_t* data, uint32_t length);
uint32_t png_crc32_update(uint32_t crc, const uint8_t* data, uint32_t length);
// Writes the PNG to path through a temporary beside it; a failed write
// leaves no file (and an older file of that name untouched). 1 on success.
int png_write_file(const char* path, const uint8_t* rgb, uint32_t width, uint32_t height);

struct SDL_Renderer;
// Serves a pending request from the renderer's current picture.
void frame_serve_present_shot(SDL_Renderer* renderer);
