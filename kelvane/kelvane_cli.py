#!/usr/bin/env python3
"""Kelvane code generator: translates the MIPS functions of a BIOS image and
a game executable into C++ compiled against include/psx_runtime.h.

Subcommands:
  generate          write the generated sources
  ensure-toolchain  check that cmake and a C++ compiler are present
  rebuild           run the CMake build of a target

Exit statuses: 0 success, 1 failure, 2 bad command line, 3 the disc image
is not a usable dump. With --json-progress every report is one compact JSON
object per line on standard output ("event": "phase", "log", "error" or
"result"). Standard library only.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

# Found beside its real file, also when started through a link to it.
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

from images import ImageError, load_blob, load_image, read_seeds, parse_rom  # noqa: E402
import discimage  # noqa: E402
import discover  # noqa: E402
import emit  # noqa: E402
import tables  # noqa: E402

EXIT_OK, EXIT_FAIL, EXIT_USAGE, EXIT_BAD_DISC = 0, 1, 2, 3
DEFAULT_BIOS_NAME = "OPENBIOS"


# Lines of a failed build's output shown on the terminal (the rest is in
# the build folder's rebuild.log).
REBUILD_TAIL_LINES = 60


class Progress:
    """Reports as JSON lines (--json-progress), as plain lines on standard
    error (--verbose), or only errors."""

    def __init__(self, json_mode, verbose=False):
        self.json = json_mode
        self.verbose = verbose and not json_mode

    def _emit(self, obj):
        if self.json:
            sys.stdout.write(json.dumps(obj, separators=(",", ":"), ensure_ascii=False) + "\n")
            sys.stdout.flush()

    def phase(self, phase, pct, message=""):
        self._emit({"event": "phase", "phase": phase, "pct": round(pct, 4), "message": message})
        if self.verbose and message:
            print(message, file=sys.stderr)

    def log(self, message):
        self._emit({"event": "log", "message": message})
        if self.verbose:
            print(message, file=sys.stderr)

    def error(self, message):
        self._emit({"event": "error", "message": message})
        if not self.json:
            print("kelvane: error: " + message, file=sys.stderr)

    def result(self, **fields):
        obj = {"event": "result"}
        obj.update(fields)
        self._emit(obj)


class UsageError(Exception):
    pass


class DiscError(Exception):
    pass


def _sanitize(name):
    out = "".join(ch if ch.isalnum() else "_" for ch in name)
    return out if out and not out[0].isdigit() else "m_" + out


def _load_toml(path):
    try:
        import tomllib
    except ImportError:  # Python < 3.11
        raise UsageError("reading --config needs Python 3.11 or newer")
    with open(path, "rb") as f:
        return tomllib.load(f)


# The widescreen sites of game.toml whose instructions compiled game code
# widens, by physical address: {kind: True} for the plain lists, {kind:
# (expected word, forced result)} for the entries that name their word.
WIDESCREEN_SITE_KEYS = ("bias_sites", "range_sites", "slti_sites", "slti_lower_sites", "negsub_sites",
                        "vxrange_sites", "depth_sites", "plane_nx_sites", "xclip_load_sites")


def _hex_address(text, where):
    try:
        return int(str(text), 16)
    except ValueError:
        raise UsageError("%s: not a hex value: %r" % (where, text))


def _widescreen_sites(path):
    ws = _load_toml(path).get("widescreen", {})
    cull = ws.get("cull", {})
    sites = {}

    def add(addr, kind, value):
        sites.setdefault(addr & 0x1FFFFFFF, {})[kind] = value

    for key in WIDESCREEN_SITE_KEYS:
        for text in cull.get(key, []):
            add(_hex_address(text, "[widescreen.cull] " + key), key[:-len("_sites")], True)
    for text in ws.get("backdrop", {}).get("x_sites", []):
        add(_hex_address(text, "[widescreen.backdrop] x_sites"), "backdrop_x", True)
    for kind, entries in (("keep", cull.get("keep", [])), ("angle", cull.get("angle", [])),
                          ("signed_x_bound", ws.get("signed_x_bound", []))):
        for e in entries:
            where = "widescreen %s entry" % kind
            add(_hex_address(e.get("address"), where), kind,
                (_hex_address(e.get("expected"), where), 1 if e.get("result") else 0))
    cone = cull.get("aspect_cone", {})
    regs = ("object_reg", "x_reg", "z_reg", "y_reg")
    for e in cone.get("sites", []):
        where = "widescreen aspect_cone site"
        add(_hex_address(e.get("address"), where), "aspect_cone",
            (_hex_address(e.get("expected"), where), tuple(int(e.get(r, cone.get(r, 0))) & 31 for r in regs)))
    return sites


def _check_disc(path):
    if not os.path.isfile(path):
        raise UsageError("disc image not found: %s" % path)
    size = os.path.getsize(path)
    if path.lower().endswith(".cue"):
        return
    if size == 0 or (size % 2048 and size % 2352):
        raise DiscError("%s is not a whole number of CD sectors" % path)


def _resolve(root, value):
    if not value:
        return None
    return value if os.path.isabs(value) else os.path.join(root, value)


def _plan_from_config(args):
    """The launcher's form: --project-root, --config, --disc [--bios]."""
    root = args.project_root or os.getcwd()
    cfg = _load_toml(_resolve(root, args.config))
    game = cfg.get("game", {})
    rec = cfg.get("recompiler", {})
    if args.disc:
        _check_disc(args.disc)
        # The game is translated from the player's disc: the executable its
        # SYSTEM.CNF boots stands in for the configured one.
        try:
            args.disc_exe_name, args.disc_exe = discimage.read_boot_exe(args.disc)
        except discimage.DiscImageError as e:
            raise DiscError("%s: %s" % (args.disc, e))
    exe = args.game_exe or _resolve(root, game.get("exe"))
    if not exe and not args.disc_exe:
        raise UsageError("no game executable: give --game-exe or [game] exe in the config")
    if not args.seeds and rec.get("seeds"):
        args.seeds = _resolve(root, rec["seeds"])
    if not args.out:
        args.out = _resolve(root, rec.get("out_dir") or "generated")
    if exe and exe.lower().endswith(".elf"):
        args.game_elf = exe
    elif exe:
        args.game_exe = exe
    if rec.get("game_elf") and not args.game_elf:
        args.game_elf = _resolve(root, rec["game_elf"])
    # The configuration's own widescreen sites, as the build passes them.
    if not args.widescreen_config and "widescreen" in cfg:
        args.widescreen_config = _resolve(root, args.config)
    if not args.name and rec.get("name"):
        args.name = str(rec["name"])
    if not args.name and game.get("name"):
        args.name = _sanitize(str(game["name"])).lower()
    if rec.get("split") is not None and not args.split_given:
        args.split = int(rec["split"])
        if args.split < 1 or args.split > 256:
            raise UsageError("[recompiler] split must be 1..256")
    if args.bios:
        # A BIOS chosen by the player: a raw image, entered at its reset vector.
        args.bios_rom = args.bios
        args.bios_elf = None
        args.retail = True
        if args.bios_name == DEFAULT_BIOS_NAME:
            args.bios_name = "SCPH1001"
    elif not (args.bios_elf or args.bios_rom):
        args.bios_elf = _resolve(root, rec.get("bios_elf"))
        args.bios_rom = _resolve(root, rec.get("bios_rom"))
        if rec.get("bios_seeds") and not args.bios_seeds:
            args.bios_seeds = _resolve(root, rec["bios_seeds"])


def check_exe_holds(exe_img, elf_img, exe_path, elf_path):
    """The executable named as the boot EXE must hold the ELF's code at the
    same addresses, or the translation would be recorded against the wrong
    executable."""
    for chunk in elf_img.code_chunks():
        for off in range(0, len(chunk.data) - 3, 4):
            addr = chunk.vma + off
            try:
                same = exe_img.word(addr) == chunk.word(addr)
            except ImageError:
                same = False
            if not same:
                raise ImageError("%s does not hold the code of %s at 0x%08X" % (exe_path, elf_path, addr))


def cmd_generate(args, progress):
    if args.config:
        _plan_from_config(args)
    if not args.out:
        raise UsageError("--out is required")
    if not (args.game_elf or args.game_exe or args.disc_exe or args.bios_elf or args.bios_rom):
        raise UsageError("nothing to generate: give a game image and/or a BIOS image")

    seeds = read_seeds(args.seeds) if args.seeds else []
    bios_seeds = read_seeds(args.bios_seeds) if args.bios_seeds else []

    progress.phase("load", 0.05, "Reading guest images")
    game_unit = bios_unit = module = None
    game_img = bios_img = None
    exe_identity = (0, 0)
    exe_bytes, exe_name = args.disc_exe, args.disc_exe_name
    if exe_bytes is None and args.game_exe:
        with open(args.game_exe, "rb") as f:
            exe_bytes = f.read()
        exe_name = args.game_exe
    if args.game_elf:
        game_img = load_image(args.game_elf)
    elif exe_bytes is not None:
        game_img = load_blob(exe_bytes, exe_name)
    if exe_bytes is not None:
        # The executable that boots: the translated code may run only over it.
        if args.game_elf:
            try:
                check_exe_holds(load_blob(exe_bytes, exe_name), game_img, exe_name, args.game_elf)
            except ImageError as e:
                if args.disc_exe is None:
                    raise
                raise DiscError("not the expected game: %s" % e)
        exe_identity = tables.exe_identity(exe_bytes)
    if args.bios_elf or args.bios_rom:
        rom_bytes = None
        if args.bios_rom:
            with open(args.bios_rom, "rb") as f:
                rom_bytes = f.read()
            if len(rom_bytes) != 0x80000:
                raise ImageError("BIOS image is %d bytes, expected 524288" % len(rom_bytes))
        if args.bios_elf:
            bios_img = load_image(args.bios_elf)
        else:
            bios_img = parse_rom(rom_bytes)
        if rom_bytes is None:
            raise UsageError("--bios-elf needs --bios-rom (the image the module is matched against)")
        module = tables.ModuleImage(args.bios_name, rom_bytes, open_flag=0 if args.retail else 1)

    def discover_phase(label, lo, hi):
        def report(rounds, count):
            progress.phase("discover", lo + (hi - lo) * min(rounds, 8) / 8.0,
                           "%s: %d functions (pass %d)" % (label, count, rounds))
        return report

    if bios_img is not None:
        prog = discover.discover(bios_img, bios_seeds, use_symbols=True,
                                 progress=discover_phase("BIOS", 0.1, 0.3))
        bios_unit = emit.Unit(emit.BIOS, prog)
        progress.log("BIOS: %d functions, %d labels" % (
            len(prog.functions), sum(len(f.labels) for f in prog.functions)))
    if game_img is not None:
        prog = discover.discover(game_img, seeds, use_symbols=True,
                                 progress=discover_phase("game", 0.3, 0.5))
        game_unit = emit.Unit(emit.GAME, prog)
        if args.widescreen_config:
            game_unit.ws_sites = _widescreen_sites(args.widescreen_config)
        progress.log("game: %d functions, %d labels" % (
            len(prog.functions), sum(len(f.labels) for f in prog.functions)))

    # The name becomes file names and a C++ namespace: letters, digits, '_'.
    name = _sanitize(args.name or "generated")
    if not all(ch.isalnum() or ch == "_" for ch in args.tables_symbol) or args.tables_symbol[:1].isdigit():
        raise UsageError("--tables-symbol must be a C identifier")
    out = tables.Output(args.out, name, "kvgen_" + name, args.tables_symbol, args.split)
    progress.phase("emit", 0.5, "Writing C++ sources")
    out.write(game_unit, bios_unit, module, exe_identity=exe_identity,
              progress=lambda frac: progress.phase("emit", 0.5 + 0.45 * frac))
    progress.phase("done", 1.0, "Generated %d files in %s" % (len(out.file_names()) + 1, args.out))
    progress.result(ok=True, out_dir=os.path.abspath(args.out),
                    files=[os.path.join(os.path.abspath(args.out), n) for n in out.file_names()])
    return EXIT_OK


def cmd_overlay(args, progress):
    import overlay
    if bool(args.elf) == bool(args.raw):
        raise UsageError("overlay needs --elf, or --raw with --load-addr")
    progress.phase("emit", 0.1, "Translating overlay %s" % (args.elf or args.raw))
    try:
        if args.elf:
            funcs = overlay.translate(args.elf, args.cpp, args.ranges)
        else:
            if args.load_addr is None:
                raise UsageError("--raw needs --load-addr")
            seeds = read_seeds(args.seeds) if args.seeds else []
            image = overlay.raw_image(args.raw, args.load_addr)
            funcs = overlay.translate_image(image, seeds, os.path.basename(args.raw), args.cpp, args.ranges)
    except ValueError as e:
        raise ImageError(str(e))
    progress.phase("done", 1.0, "Overlay: %d functions" % len(funcs))
    progress.result(ok=True, files=[os.path.abspath(args.cpp), os.path.abspath(args.ranges)])
    return EXIT_OK


def _find_compiler():
    for env in ("CXX",):
        value = os.environ.get(env)
        if value and shutil.which(value):
            return shutil.which(value)
    for cand in ("c++", "g++", "clang++"):
        path = shutil.which(cand)
        if path:
            return path
    return None


def cmd_ensure_toolchain(_args, progress):
    progress.phase("toolchain", 0.1, "Checking the build toolchain")
    cmake = shutil.which("cmake")
    cxx = _find_compiler()
    missing = [what for what, path in (("cmake", cmake), ("a C++ compiler", cxx)) if not path]
    if missing:
        progress.error("missing: " + ", ".join(missing))
        return EXIT_FAIL
    progress.log("cmake: %s" % cmake)
    progress.log("C++ compiler: %s" % cxx)
    progress.result(ok=True, toolchain_bin=os.path.dirname(cmake), cmake=cmake, cxx=cxx)
    return EXIT_OK


def cmd_rebuild(args, progress):
    cmake = shutil.which("cmake")
    if not cmake:
        progress.error("cmake not found")
        return EXIT_FAIL
    build_dir = args.build_dir or os.path.join(args.project_root or os.getcwd(), "build-release")
    if not os.path.isdir(build_dir):
        progress.error("build directory not found: %s" % build_dir)
        return EXIT_FAIL
    # Arguments go to cmake as a list: nothing here passes through a shell.
    command = [cmake, "--build", build_dir, "--target", args.target]
    if args.jobs:
        command += ["-j", str(args.jobs)]
    progress.phase("build", 0.1, "Building %s" % args.target)
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace")
    lines = []
    for line in proc.stdout:
        line = line.rstrip("\n")
        lines.append(line)
        progress.log(line)
    status = proc.wait()
    if status != 0:
        # The whole output goes to a log beside the build; its last lines
        # are shown unless they were shown as they came, so the errors that
        # the failure message points at are really above it.
        log_path = os.path.join(build_dir, "rebuild.log")
        try:
            with open(log_path, "w", encoding="utf-8", errors="replace") as f:
                f.write("\n".join(lines) + "\n")
        except OSError:
            log_path = None
        if not progress.json and not progress.verbose:
            tail = lines[-REBUILD_TAIL_LINES:]
            print("---- the build's last %d line%s ----" % (len(tail), "" if len(tail) == 1 else "s"),
                  file=sys.stderr)
            for line in tail:
                print(line, file=sys.stderr)
            print("----", file=sys.stderr)
        progress.error("cmake --build failed with status %d%s" % (
            status, "; the whole build output is in %s" % log_path if log_path else ""))
        return EXIT_FAIL
    progress.phase("build", 1.0, "Build complete")
    progress.result(ok=True, toolchain_bin=os.path.dirname(cmake))
    return EXIT_OK


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def make_parser():
    p = _Parser(prog="kelvane_cli.py", description=__doc__.split("\n")[0])
    sub = p.add_subparsers(dest="command")

    g = sub.add_parser("generate", help="translate guest code into C++")
    g.add_argument("--project-root")
    g.add_argument("--config", help="game.toml: [game] exe and name; [recompiler] seeds, out_dir, "
                   "bios_elf, bios_rom, bios_seeds")
    g.add_argument("--disc", help="the player's disc image (checked, not read)")
    g.add_argument("--bios", help="a retail BIOS image to translate in place of the configured one")
    g.add_argument("--game-elf", help="game ELF with function symbols")
    g.add_argument("--game-exe", help="game PS-X EXE: the executable that boots, whose identity the "
                   "tables record (translated alone: functions from --seeds and jal targets; with "
                   "--game-elf the ELF supplies the code and symbols)")
    g.add_argument("--seeds", help="extra game function entries, one hex address per line")
    g.add_argument("--widescreen-config", help="game.toml whose [widescreen.cull] compare sites compiled game "
                   "code widens")
    g.add_argument("--bios-elf", help="BIOS ELF with function symbols")
    g.add_argument("--bios-rom", help="the 512 KiB BIOS image the module is matched against")
    g.add_argument("--bios-seeds", help="extra BIOS function entries")
    g.add_argument("--bios-name", default=DEFAULT_BIOS_NAME, help="module name (at most 15 characters)")
    g.add_argument("--retail", action="store_true", help="the BIOS is a retail dump (open flag 0)")
    g.add_argument("--out", help="output folder")
    g.add_argument("--name", help="prefix of the output files and namespace")
    g.add_argument("--tables-symbol", default="psx_generated_tables",
                   help="name of the tables record (one per program)")
    g.add_argument("--split", type=int, help="number of function source files (default 4, or "
                   "[recompiler] split of the config)")
    g.add_argument("--json-progress", action="store_true")
    g.add_argument("--verbose", action="store_true")

    o = sub.add_parser("overlay", help="translate one code overlay into an overlay library's C++ and "
                       "its range manifest")
    o.add_argument("--elf", help="the overlay, linked at its run-time address, with symbols")
    o.add_argument("--raw", help="or: guest RAM bytes as they ran (a capture), with --load-addr and --seeds")
    o.add_argument("--load-addr", type=lambda t: int(t, 0), help="KSEG0 address of the first --raw byte")
    o.add_argument("--seeds", help="function entry addresses of --raw, one per line")
    o.add_argument("--cpp", required=True, help="library source to write")
    o.add_argument("--ranges", required=True, help="range manifest to write")
    o.add_argument("--json-progress", action="store_true")
    o.add_argument("--verbose", action="store_true")

    t = sub.add_parser("ensure-toolchain", help="check for cmake and a C++ compiler")
    t.add_argument("--project-root")
    t.add_argument("--json-progress", action="store_true")
    t.add_argument("--verbose", action="store_true")

    r = sub.add_parser("rebuild", help="run the CMake build of a target")
    r.add_argument("--project-root")
    r.add_argument("--build-dir")
    r.add_argument("--target", default="psx-runtime")
    r.add_argument("--jobs", type=int)
    # Accepted from the deferred rebuild script; profile-guided builds and
    # pruning of intermediates are not done by this generator.
    r.add_argument("--config")
    r.add_argument("--exe-basename")
    r.add_argument("--disc")
    r.add_argument("--no-pgo", action="store_true")
    r.add_argument("--force-pgo", action="store_true")
    r.add_argument("--pgo-video", action="store_true")
    r.add_argument("--prune-after")
    r.add_argument("--json-progress", action="store_true")
    r.add_argument("--verbose", action="store_true")
    return p


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    json_mode = "--json-progress" in argv
    progress = Progress(json_mode, verbose="--verbose" in argv)
    try:
        args = make_parser().parse_args(argv)
        if args.command is None:
            raise UsageError("missing subcommand (generate, overlay, ensure-toolchain, rebuild)")
        if args.command == "generate":
            args.split_given = args.split is not None
            if args.split is None:
                args.split = 4
            args.disc_exe = args.disc_exe_name = None
            if args.split < 1 or args.split > 256:
                raise UsageError("--split must be 1..256")
            return cmd_generate(args, progress)
        if args.command == "ensure-toolchain":
            return cmd_ensure_toolchain(args, progress)
        if args.command == "overlay":
            return cmd_overlay(args, progress)
        return cmd_rebuild(args, progress)
    except UsageError as e:
        progress.error(str(e))
        return EXIT_USAGE
    except DiscError as e:
        progress.error(str(e))
        return EXIT_BAD_DISC
    except (ImageError, OSError) as e:
        progress.error(str(e))
        return EXIT_FAIL


if __name__ == "__main__":
    sys.exit(main())
