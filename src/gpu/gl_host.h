// The seam through which the host hands the OpenGL backend a context. The
// host owns the context (the game window's, or a surfaceless one when there
// is no window); the backend only looks entry points up through it and asks
// for it to be current before it issues GL calls, since other code (the
// window's own 2D renderer) may make a different context current meanwhile.
#pragma once

struct GlHostContext {
    // Address of a GL entry point (core 1.1 functions included), or null.
    void* (*get_proc)(const char* name);
    // Makes the backend's context current on this thread when it is not;
    // 1 on success.
    int (*make_current)();
};

// A surfaceless EGL context (OpenGL 3.3 core or later, no window, no
// display server), for headless runs and tests. Null when this system has
// no EGL device that can give one; the reason is printed once.
const GlHostContext* gl_egl_open();
// Destroys the surfaceless context, if one is open.
void gl_egl_close();
