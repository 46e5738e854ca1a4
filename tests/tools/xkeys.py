#!/usr/bin/env python3
"""Holds keys down on the X display named by DISPLAY through the XTEST
extension: `xkeys.py MS KEYSYM...` presses the keys (with the pointer moved
into the top-left part of the screen, where the program's window is), waits
MS milliseconds and releases them; SIGTERM ends the hold early, the keys
released. Only the X client libraries are needed."""
import ctypes
import ctypes.util
import signal
import sys
import time


def main():
    if len(sys.argv) < 3:
        print("usage: xkeys.py MS KEYSYM...", file=sys.stderr)
        return 2
    hold_ms = int(sys.argv[1])

    def stop(_signum, _frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xt = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XStringToKeysym.restype = ctypes.c_ulong
    x.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x.XKeysymToKeycode.restype = ctypes.c_ubyte
    x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xt.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    xt.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    d = x.XOpenDisplay(None)
    if not d:
        print("xkeys: cannot open the display", file=sys.stderr)
        return 1
    codes = []
    for name in sys.argv[2:]:
        code = x.XKeysymToKeycode(d, x.XStringToKeysym(name.encode()))
        if not code:
            print("xkeys: no key for %s" % name, file=sys.stderr)
            return 1
        codes.append(code)
    xt.XTestFakeMotionEvent(d, -1, 100, 100, 0)
    for c in codes:
        xt.XTestFakeKeyEvent(d, c, 1, 0)
    x.XFlush(d)
    try:
        time.sleep(hold_ms / 1000.0)
    except KeyboardInterrupt:
        pass
    for c in reversed(codes):
        xt.XTestFakeKeyEvent(d, c, 0, 0)
    x.XFlush(d)
    x.XCloseDisplay(d)
    print("xkeys: held %s for %d ms" % (" ".join(sys.argv[2:]), hold_ms))
    return 0


if __name__ == "__main__":
    sys.exit(main())
