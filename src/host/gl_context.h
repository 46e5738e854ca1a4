// The host side of the OpenGL backend: which context it draws with (the game
// window's, or a surfaceless one when running headless) and its lifetime.
#pragma once

struct SDL_Window;

// Before the backend is selected: hands the "opengl" record to the renderer
// selection when a context can be had (headless: a surfaceless context is
// opened now; windowed: the window will carry one).
void host_gl_offer(bool headless);
// After the window exists (null when headless): creates the context and the
// backend's pipeline. 0 after printing why; the caller falls back to software.
int host_gl_start(SDL_Window* window);
// 1 while frames go to the window through the OpenGL presenter.
int host_gl_presents();
// Before the window goes: the backend reads VRAM back and the context ends.
void host_gl_stop();
