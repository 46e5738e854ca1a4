#!/usr/bin/env python3
"""The overlay compile step: turns the runtime's capture store into overlay
libraries in the overlay cache, while the game runs.

    compile_overlays.py --captures STORE --game-toml GAME_TOML --recompiler CLI
        --runtime-include DIR --out-dir CACHE_ROOT [--cps] --compiler gcc|tcc [--tcc TCC]

Each capture record (a run of guest RAM pages with the addresses that ran
and were dispatched to) is one shard: the recompiler (kelvane_cli.py
overlay --raw) translates the functions that start at its dispatch entries,
the C compiler driver builds the library, and the library and its range
manifest are published into this build's folder of the cache by renaming
finished files into place. Every published library is announced on its own
line, "PSX_SHARD_PUBLISHED <path>", and the run ends with
"PSX_SHARD_RESULT ok=N failed=N skipped=N" and exit status 0 only when no
shard failed. A shard whose library is already in the cache is skipped.

The stand-in generator writes C++, which tcc cannot compile; with
--compiler tcc the library still goes to the tcc folder, built by gcc.
Environment: PSX_OVERLAY_CACHE_DIR and PSX_OVERLAY_CAPTURES stand in for
--out-dir and --captures when those are not given; PSX_OVERLAY_FLAVOR is the
build folder's flavour number (0). Standard library only.
"""
import argparse
import base64
import binascii
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

import overlay_identity  # noqa: E402

RAM_SIZE = 0x200000
# Larger than any capture the runtime writes (2 MiB of RAM in Base64, twice).
MAX_STORE_BYTES = 64 << 20


class StepError(Exception):
    pass


def say(text):
    print(text, flush=True)


def read_store(path):
    try:
        size = os.stat(path).st_size
    except FileNotFoundError:
        return []
    if size > MAX_STORE_BYTES:
        raise StepError("%s: %d bytes is more than a capture store holds" % (path, size))
    with open(path, "r", encoding="utf-8") as fh:
        try:
            records = json.load(fh)
        except json.JSONDecodeError as e:
            raise StepError("%s: not JSON (%s)" % (path, e))
    if not isinstance(records, list):
        raise StepError("%s: not a list of capture records" % path)
    return records


def parse_record(rec):
    """(load address, bytes, entry addresses) of one capture record."""
    if not isinstance(rec, dict) or rec.get("schema") != "kelvane overlay capture v2":
        raise StepError("not a v2 capture record")
    load = int(rec["load_addr"], 16)
    data = base64.b64decode(rec["bytes_b64"], validate=True)
    if len(data) != int(rec["size"]):
        raise StepError("record at %s: size %s but %d bytes" % (rec["load_addr"], rec["size"], len(data)))
    if (load & 3) or len(data) < 4 or (load & 0x1FFFFFFF) + len(data) > RAM_SIZE:
        raise StepError("record at %s: outside guest RAM" % rec["load_addr"])
    data = data[:len(data) & ~3]
    end = load + len(data)
    seeds = sorted({int(a, 16) for a in rec.get("seeds", rec.get("dispatch_entry_pcs", []))})
    return load, data, [a for a in seeds if load <= a < end and not a & 3]


def compiler_command(name):
    for cand in ("gcc", "cc", "clang"):
        path = shutil.which(cand)
        if path:
            return path
    raise StepError("no C compiler (gcc, cc or clang) on PATH for --compiler %s" % name)


def run(argv, what):
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if proc.returncode != 0:
        tail = proc.stdout.strip().splitlines()[-12:]
        raise StepError("%s failed (exit %d):\n  %s" % (what, proc.returncode, "\n  ".join(tail)))


def private_dirs(root, path):
    """Creates path and its missing parents below root, each for this user only."""
    os.makedirs(root, mode=0o700, exist_ok=True)
    rel = os.path.relpath(path, root)
    at = root
    for part in rel.split(os.sep):
        at = os.path.join(at, part)
        try:
            os.mkdir(at, 0o700)
        except FileExistsError:
            pass


def publish(src, dst):
    """Moves a finished file into place in one step (same folder)."""
    os.chmod(src, 0o600)
    os.replace(src, dst)


def build_shard(args, work, out_dir, load, data, seeds, cc):
    """Returns the published library path, or None when it was already there."""
    digest = binascii.crc32(data + b"".join(s.to_bytes(4, "little") for s in seeds)) & 0xFFFFFFFF
    stem = "%08X_%08X" % (load & 0x1FFFFFFF, digest)
    library = os.path.join(out_dir, stem + ".so")
    manifest = os.path.join(out_dir, stem + ".ranges")
    if os.path.isfile(library) and os.path.isfile(manifest):
        return None
    raw = os.path.join(work, stem + ".bin")
    seed_file = os.path.join(work, stem + ".seeds")
    cpp = os.path.join(work, stem + ".cpp")
    ranges = os.path.join(work, stem + ".ranges")
    with open(raw, "wb") as fh:
        fh.write(data)
    with open(seed_file, "w") as fh:
        fh.write("".join("%08X\n" % s for s in seeds))
    run([sys.executable, args.recompiler, "overlay", "--raw", raw, "--load-addr", "0x%08X" % load,
         "--seeds", seed_file, "--cpp", cpp, "--ranges", ranges], "recompiler")
    # Built beside its final place, so publishing is a rename.
    fd, tmp_lib = tempfile.mkstemp(prefix=".%s." % stem, suffix=".so.tmp", dir=out_dir)
    os.close(fd)
    try:
        run([cc, "-x", "c++", "-std=c++17", "-shared", "-fPIC", "-O1", "-fno-exceptions", "-fno-rtti",
             "-fvisibility=hidden", "-I", args.runtime_include, "-o", tmp_lib, cpp, "-Wl,--no-undefined"],
            "compiler")
        fd, tmp_ranges = tempfile.mkstemp(prefix=".%s." % stem, suffix=".ranges.tmp", dir=out_dir)
        with os.fdopen(fd, "w") as fh, open(ranges) as src:
            fh.write(src.read())
        publish(tmp_ranges, manifest)
        publish(tmp_lib, library)
    finally:
        if os.path.exists(tmp_lib):
            os.unlink(tmp_lib)
    return library


def main(argv=None):
    p = argparse.ArgumentParser(description="Compile captured overlay code into overlay libraries.")
    p.add_argument("--captures", default=os.environ.get("PSX_OVERLAY_CAPTURES"))
    p.add_argument("--game-toml", default="game.toml")
    p.add_argument("--recompiler", required=True)
    p.add_argument("--runtime-include", required=True)
    p.add_argument("--out-dir", default=os.environ.get("PSX_OVERLAY_CACHE_DIR"))
    p.add_argument("--cps", action="store_true", help="ask for resume labels (always made here)")
    p.add_argument("--compiler", choices=("gcc", "tcc"), default="gcc")
    p.add_argument("--tcc", help="tcc program (unused: the generated code is C++)")
    args = p.parse_args(argv)
    ok = failed = skipped = 0
    try:
        if not args.captures or not args.out_dir:
            raise StepError("--captures and --out-dir (or PSX_OVERLAY_CAPTURES and PSX_OVERLAY_CACHE_DIR) are needed")
        cfg = overlay_identity.read_game_toml(args.game_toml)
        game_id = str(cfg.get("game", {}).get("id", ""))
        version, cg_hash = overlay_identity.codegen_identity(args.runtime_include)
        flavour = int(os.environ.get("PSX_OVERLAY_FLAVOR", "0") or 0)
        root = os.path.abspath(args.out_dir)
        out_dir = os.path.normpath(overlay_identity.flavour_dir(root, game_id, args.compiler, version, cg_hash,
                                               overlay_identity.config_hash(cfg), flavour))
        records = read_store(args.captures)
        cc = compiler_command(args.compiler) if records else None
        if records:
            private_dirs(root, out_dir)
    except (StepError, overlay_identity.IdentityError, OSError) as e:
        say("compile_overlays: %s" % e)
        say("PSX_SHARD_RESULT ok=0 failed=1 skipped=0")
        return 1
    say("compile_overlays: %d capture record(s) from %s into %s" % (len(records), args.captures, out_dir))
    with tempfile.TemporaryDirectory(prefix="kelvane-ovl-") as work:
        for n, rec in enumerate(records):
            try:
                load, data, seeds = parse_record(rec)
                if not seeds:
                    skipped += 1
                    continue
                library = build_shard(args, work, out_dir, load, data, seeds, cc)
                if library is None:
                    skipped += 1
                    continue
                ok += 1
                say("PSX_SHARD_PUBLISHED %s" % library)
            except (StepError, KeyError, ValueError, TypeError, OSError) as e:
                failed += 1
                say("compile_overlays: record %d: %s" % (n, e))
    say("PSX_SHARD_RESULT ok=%u failed=%u skipped=%u" % (ok, failed, skipped))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
