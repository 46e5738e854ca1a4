#!/usr/bin/env python3
"""Makes the demo disc's sound material as raw signed 16-bit little-endian
PCM: a CD audio track (stereo, 44,100 Hz: a soft chord swelling and fading,
its voices spread left and right) and the channels of an XA stream (mono,
37,800 Hz: a falling and a rising tone sweep).

Usage: demo_audio.py --cdda OUT.raw --xa OUT0.raw,OUT1.raw
Standard library only; the output is the same on every run.
"""
import argparse
import math
import struct
import sys

CDDA_RATE = 44100
CDDA_SECONDS = 4
XA_RATE = 37800
XA_SECONDS = 1.5
# A3, C#4, E4 and A4, panned from left to right.
CHORD = ((220.0, 0.8), (277.18, 0.35), (329.63, 0.65), (440.0, 0.2))
VOICE_LEVEL = 2600


def cdda_pcm():
    n = CDDA_RATE * CDDA_SECONDS
    out = bytearray()
    for i in range(n):
        t = i / CDDA_RATE
        # One slow swell over the track, silent at both ends so the loop
        # joins without a click.
        env = math.sin(math.pi * i / n)
        left = right = 0.0
        for f, pan in CHORD:
            v = math.sin(2 * math.pi * f * t) * VOICE_LEVEL * env
            left += v * (1.0 - pan)
            right += v * pan
        out += struct.pack("<hh", int(left), int(right))
    return bytes(out)


def sweep(f0, f1):
    n = int(XA_RATE * XA_SECONDS)
    out = bytearray()
    phase = 0.0
    for i in range(n):
        f = f0 + (f1 - f0) * i / n
        phase += 2 * math.pi * f / XA_RATE
        env = min(1.0, i / 2000.0, (n - i) / 2000.0)
        out += struct.pack("<h", int(math.sin(phase) * 9000 * env))
    return bytes(out)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cdda", required=True)
    ap.add_argument("--xa", required=True, metavar="OUT0,OUT1")
    args = ap.parse_args(argv)
    xa = args.xa.split(",")
    if len(xa) != 2:
        ap.error("--xa takes two paths")
    try:
        with open(args.cdda, "wb") as f:
            f.write(cdda_pcm())
        for path, (f0, f1) in zip(xa, ((880.0, 220.0), (220.0, 880.0))):
            with open(path, "wb") as f:
                f.write(sweep(f0, f1))
    except OSError as e:
        print("demo_audio: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
