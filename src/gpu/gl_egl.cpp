// A surfaceless EGL context for the OpenGL backend when there is no window:
// Mesa gives a core-profile context with no display server and no surface.
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdio>

#include "gpu/gl_host.h"

namespace {

EGLDisplay g_display = EGL_NO_DISPLAY;
EGLContext g_context = EGL_NO_CONTEXT;
bool g_tried = false;

void* egl_proc(const char* name) { return reinterpret_cast<void*>(eglGetProcAddress(name)); }

int egl_make_current() {
    if (g_context == EGL_NO_CONTEXT) return 0;
    if (eglGetCurrentContext() == g_context) return 1;
    return eglMakeCurrent(g_display, EGL_NO_SURFACE, EGL_NO_SURFACE, g_context) ? 1 : 0;
}

const GlHostContext kEglHost = {egl_proc, egl_make_current};

const char* open_context() {
    if (g_display == EGL_NO_DISPLAY) {
        g_display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (g_display == EGL_NO_DISPLAY) return "no surfaceless EGL display";
        EGLint major = 0, minor = 0;
        if (!eglInitialize(g_display, &major, &minor)) {
            g_display = EGL_NO_DISPLAY;
            return "eglInitialize failed";
        }
    }
    if (!eglBindAPI(EGL_OPENGL_API)) return "no desktop OpenGL through EGL";
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    g_context = eglCreateContext(g_display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (g_context == EGL_NO_CONTEXT) return "no OpenGL 3.3 core context";
    if (!eglMakeCurrent(g_display, EGL_NO_SURFACE, EGL_NO_SURFACE, g_context)) {
        eglDestroyContext(g_display, g_context);
        g_context = EGL_NO_CONTEXT;
        return "eglMakeCurrent failed";
    }
    return nullptr;
}

}  // namespace

const GlHostContext* gl_egl_open() {
    if (g_context != EGL_NO_CONTEXT) return &kEglHost;
    if (g_tried) return nullptr;
    g_tried = true;
    if (const char* why = open_context()) {
        std::printf("kelvane: no EGL context (%s, EGL error 0x%X)\n", why, static_cast<unsigned>(eglGetError()));
        std::fflush(stdout);
        return nullptr;
    }
    return &kEglHost;
}

// The display stays initialised: terminating it unloads the driver, and a
// later context would load it again.
void gl_egl_close() {
    if (g_context != EGL_NO_CONTEXT) {
        eglMakeCurrent(g_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(g_display, g_context);
    }
    g_context = EGL_NO_CONTEXT;
    g_tried = false;
}

// Sanitizer builds: the GL driver keeps some allocations for the life of the
// process, and the dynamic thread-local blocks of its compiler cannot be
// followed by the leak checker (it stops with a fault), so it leaves them out.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
extern "C" const char* __lsan_default_suppressions() {
    return "leak:swrast_dri.so\nleak:libEGL_mesa.so\nleak:libGLX_mesa.so\nleak:libLLVM\nleak:libgallium\n";
}
