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
shard failed. A shard whose library is already in the cache is skipped when
the runtime would load what is there (a private regular file, an ELF shared
object of this machine with the ABI's exports and the functions its range
manifest names); otherwise it is built again and published over it, since
the runtime never deletes a cache file and would run the overlay
interpreted for good.

A run keeps its files in two folders of its own: a work folder in the
system's temporary folder ("kelvane-ovl-<pid>-<hex>", which is also where
the recompiler and the compiler put their scratch files) and one beside the
libraries it publishes (".kelvane-ovl-<pid>-<hex>", where the compiler
writes a library before it is renamed into place). The run, and every
process it starts, holds an exclusive flock on each folder for as long as
it lives; the program's start removes such a folder when it can take the
lock, that is once the run that made it has ended, however it ended.

The stand-in generator writes C++, which tcc cannot compile; with
--compiler tcc the library still goes to the tcc folder, built by gcc.
Environment: PSX_OVERLAY_CACHE_DIR and PSX_OVERLAY_CAPTURES stand in for
--out-dir and --captures when those are not given; PSX_OVERLAY_FLAVOR is the
build folder's flavour number (0). Standard library only.
"""
import argparse
import base64
import binascii
import errno
import fcntl
import json
import os
import secrets
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

import overlay_identity  # noqa: E402

RAM_SIZE = 0x200000
# Larger than any capture the runtime writes (2 MiB of RAM in Base64, twice).
MAX_STORE_BYTES = 64 << 20
# The runtime's limits on what it reads from the cache.
MAX_LIBRARY_BYTES = 512 << 20
MAX_MANIFEST_BYTES = 64 << 20
MAX_SYMBOL_TABLE_BYTES = 64 << 20
MAX_MANIFEST_LINE = 128
MAX_RANGES = 16
# What the runtime looks up in every library besides the manifest's functions.
ABI_EXPORTS = ("overlay_abi", "overlay_init", "overlay_flush_cycles")
SHT_STRTAB, SHT_DYNSYM, SHN_UNDEF, ET_DYN = 3, 11, 0, 3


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


# The start of a run folder's name; the program's start knows it (and the
# "<pid>-<16 hex digits>" after it) as the compile step's own.
RUN_FOLDER = "kelvane-ovl-"


def held_folder(parent, prefix):
    """(path, descriptor) of a new folder of this user's only under parent,
    with an exclusive flock on it taken before anything is put in it."""
    while True:
        path = os.path.join(parent, "%s%d-%s" % (prefix, os.getpid(), secrets.token_hex(8)))
        try:
            os.mkdir(path, 0o700)
        except FileExistsError:
            continue
        try:
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except FileNotFoundError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
        except OSError:
            pass  # a file system without locks: a start cannot take it either, so keeps it
        # A start may have taken it for an ended run's between the mkdir and
        # the lock, and removed it: then it is no longer this name's.
        try:
            if os.path.samestat(os.lstat(path), os.fstat(fd)):
                return path, fd
        except FileNotFoundError:
            pass
        os.close(fd)


class RunFolders:
    """The run's work folder and its folder in the cache, each held for as
    long as the run and what it starts live; removed at the run's end."""

    def __init__(self):
        self.held = []
        self.work = self.add(tempfile.gettempdir(), RUN_FOLDER)
        self.staging = None

    def add(self, parent, prefix):
        path, fd = held_folder(parent, prefix)
        self.held.append((path, fd))
        return path

    def stage_in(self, out_dir):
        if self.staging is None:
            self.staging = self.add(out_dir, "." + RUN_FOLDER)
        return self.staging

    def fds(self):
        return tuple(fd for _, fd in self.held)

    def close(self):
        for path, fd in reversed(self.held):
            shutil.rmtree(path, ignore_errors=True)
            os.close(fd)
        self.held = []


def run(argv, what, folders):
    # The lock goes with every process the step starts, and their scratch
    # files into the work folder.
    env = dict(os.environ, TMPDIR=folders.work)
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                          pass_fds=folders.fds())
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


def read_private(path, cap):
    """The bytes of a regular file of this user's that nobody else may
    write, opened without following a link, as the runtime reads it."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise StepError("a symbolic link" if e.errno == errno.ELOOP else "cannot open (%s)" % e.strerror)
    with os.fdopen(fd, "rb") as fh:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise StepError("not a regular file")
        if st.st_uid != os.geteuid():
            raise StepError("owned by another user (uid %d)" % st.st_uid)
        if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
            raise StepError("writable by group or others")
        if st.st_size > cap:
            raise StepError("%d bytes, more than the %d allowed" % (st.st_size, cap))
        return fh.read(cap + 1)


def own_elf_kind():
    """(class, byte order, machine) of this interpreter's own executable:
    the compiler here builds for the same machine."""
    try:
        with open("/proc/self/exe", "rb") as fh:
            head = fh.read(20)
        if len(head) == 20 and head[:4] == b"\x7fELF":
            order = "<" if head[5] == 1 else ">"
            return head[4], head[5], struct.unpack_from(order + "H", head, 18)[0]
    except OSError:
        pass
    return 2, 1, 62  # 64-bit, little-endian, x86-64


def elf_exports(blob):
    """The defined global names of an ELF shared object's dynamic symbol
    table; StepError when it is not one of this machine's or is damaged."""
    eclass, order, machine = own_elf_kind()
    if (len(blob) < 64 or blob[:4] != b"\x7fELF" or blob[4] != eclass or blob[5] != order or eclass != 2):
        raise StepError("not an ELF shared object of this machine")
    bo = "<" if order == 1 else ">"
    e_type, e_machine = struct.unpack_from(bo + "HH", blob, 16)
    e_shoff, = struct.unpack_from(bo + "Q", blob, 40)
    e_shentsize, e_shnum = struct.unpack_from(bo + "HH", blob, 58)
    if e_machine != machine or e_type != ET_DYN:
        raise StepError("not an ELF shared object of this machine")
    if e_shoff == 0 or e_shnum == 0:
        raise StepError("no section headers")
    if e_shentsize != 64:
        raise StepError("unexpected section header size")

    def section(i):
        at = e_shoff + 64 * i
        if i >= e_shnum or at + 64 > len(blob):
            raise StepError("truncated section headers")
        _, sh_type, _, _, sh_offset, sh_size, sh_link, _, _, _ = struct.unpack_from(bo + "IIQQQQIIQQ", blob, at)
        return sh_type, sh_offset, sh_size, sh_link

    for i in range(e_shnum):
        sh_type, sym_off, sym_size, link = section(i)
        if sh_type != SHT_DYNSYM:
            continue
        str_type, str_off, str_size, _ = section(link)
        if (str_type != SHT_STRTAB or sym_size > MAX_SYMBOL_TABLE_BYTES or str_size > MAX_SYMBOL_TABLE_BYTES or
                sym_off + sym_size > len(blob) or str_off + str_size > len(blob)):
            raise StepError("damaged dynamic symbol table")
        names = blob[str_off:str_off + str_size]
        out = set()
        for at in range(sym_off, sym_off + sym_size - 23, 24):
            st_name, st_info, _, st_shndx = struct.unpack_from(bo + "IBBH", blob, at)
            if st_shndx == SHN_UNDEF or st_name >= len(names) or (st_info >> 4) not in (1, 2):
                continue
            end = names.find(b"\0", st_name)
            out.add(names[st_name:end if end >= 0 else len(names)].decode("latin-1"))
        return out
    raise StepError("no dynamic symbol table")


def manifest_functions(text):
    """(function addresses, has a pair id) of a range manifest the runtime
    accepts; StepError otherwise."""
    entries, ranges, pair = [], [], False
    for line in text.split(b"\n"):
        line = line[:-1] if line.endswith(b"\r") else line
        if len(line) > MAX_MANIFEST_LINE or any(c == 0 or c >= 0x80 for c in line):
            raise StepError("not a valid range manifest")
        words = line.decode("ascii").split()
        if not words or words[0] not in ("F", "R", "P"):
            continue
        try:
            values = [int(w, 16) for w in words[1:]]
        except ValueError:
            raise StepError("not a valid range manifest")
        if words[0] == "P":
            if len(values) != 1 or len(words[1]) > 16 or pair:
                raise StepError("not a valid range manifest")
            pair = True
            continue
        if len(values) != 2 or any(len(w) > 8 for w in words[1:]):
            raise StepError("not a valid range manifest")
        if words[0] == "F":
            entries.append((values[0] & 0x1FFFFFFF) | 0x80000000)
            ranges.append([])
        elif entries:
            if values[1] == 0 or len(ranges[-1]) >= MAX_RANGES:
                raise StepError("not a valid range manifest")
            ranges[-1].append(((values[0] & 0x1FFFFFFF), values[1]))
    if not entries or len(set(a & 0x1FFFFFFF for a in entries)) != len(entries):
        raise StepError("not a valid range manifest")
    for address, spans in zip(entries, ranges):
        a = address & 0x1FFFFFFF
        if not spans or not any(s <= a < s + n for s, n in spans) or any(s + n > RAM_SIZE for s, n in spans):
            raise StepError("not a valid range manifest")
    return entries, pair


def cached_library_problem(library, manifest):
    """Why the runtime would not load the library and manifest in place, or
    None when it would."""
    for path in (library, manifest):
        if not os.path.lexists(path):
            return "%s: does not exist" % path
    try:
        entries, pair = manifest_functions(read_private(manifest, MAX_MANIFEST_BYTES))
    except StepError as e:
        return "%s: %s" % (manifest, e)
    try:
        exports = elf_exports(read_private(library, MAX_LIBRARY_BYTES))
    except StepError as e:
        return "%s: %s" % (library, e)
    wanted = list(ABI_EXPORTS) + ["func_%08X" % a for a in entries] + (["overlay_pair_id"] if pair else [])
    missing = [name for name in wanted if name not in exports]
    if missing:
        return "%s: does not export %s" % (library, ", ".join(missing))
    if not pair and "overlay_pair_id" in exports:
        return "%s: has a pair id that its manifest lacks" % library
    return None


def build_shard(args, folders, out_dir, load, data, seeds, cc):
    """Returns the published library path, or None when it was already there."""
    digest = binascii.crc32(data + b"".join(s.to_bytes(4, "little") for s in seeds)) & 0xFFFFFFFF
    stem = "%08X_%08X" % (load & 0x1FFFFFFF, digest)
    library = os.path.join(out_dir, stem + ".so")
    manifest = os.path.join(out_dir, stem + ".ranges")
    problem = cached_library_problem(library, manifest)
    if problem is None:
        return None
    if os.path.lexists(library) or os.path.lexists(manifest):
        say("compile_overlays: building %s again: %s" % (stem, problem))
    work = folders.work
    raw = os.path.join(work, stem + ".bin")
    seed_file = os.path.join(work, stem + ".seeds")
    cpp = os.path.join(work, stem + ".cpp")
    ranges = os.path.join(work, stem + ".ranges")
    with open(raw, "wb") as fh:
        fh.write(data)
    with open(seed_file, "w") as fh:
        fh.write("".join("%08X\n" % s for s in seeds))
    run([sys.executable, args.recompiler, "overlay", "--raw", raw, "--load-addr", "0x%08X" % load,
         "--seeds", seed_file, "--cpp", cpp, "--ranges", ranges], "recompiler", folders)
    # Built beside its final place, so publishing is a rename.
    staging = folders.stage_in(out_dir)
    tmp_lib = os.path.join(staging, stem + ".so")
    tmp_ranges = os.path.join(staging, stem + ".ranges")
    try:
        run([cc, "-x", "c++", "-std=c++17", "-shared", "-fPIC", "-O1", "-fno-exceptions", "-fno-rtti",
             "-fvisibility=hidden", "-I", args.runtime_include, "-o", tmp_lib, cpp, "-Wl,--no-undefined"],
            "compiler", folders)
        fd = os.open(tmp_ranges, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        with os.fdopen(fd, "w") as fh, open(ranges) as src:
            fh.write(src.read())
        publish(tmp_ranges, manifest)
        publish(tmp_lib, library)
    finally:
        for tmp in (tmp_lib, tmp_ranges):
            if os.path.lexists(tmp):
                os.unlink(tmp)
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
        folders = RunFolders()
    except (StepError, overlay_identity.IdentityError, OSError) as e:
        say("compile_overlays: %s" % e)
        say("PSX_SHARD_RESULT ok=0 failed=1 skipped=0")
        return 1
    say("compile_overlays: %d capture record(s) from %s into %s" % (len(records), args.captures, out_dir))
    try:
        for n, rec in enumerate(records):
            try:
                load, data, seeds = parse_record(rec)
                if not seeds:
                    skipped += 1
                    continue
                library = build_shard(args, folders, out_dir, load, data, seeds, cc)
                if library is None:
                    skipped += 1
                    continue
                ok += 1
                say("PSX_SHARD_PUBLISHED %s" % library)
            except (StepError, KeyError, ValueError, TypeError, OSError) as e:
                failed += 1
                say("compile_overlays: record %d: %s" % (n, e))
    finally:
        folders.close()
    say("PSX_SHARD_RESULT ok=%u failed=%u skipped=%u" % (ok, failed, skipped))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
