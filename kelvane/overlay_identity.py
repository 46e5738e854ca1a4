"""Which cache folder an overlay library belongs in: the game id and the
overlay configuration hash read from game.toml (the runtime computes the
same hash from the same keys), and the codegen version and hash of the
build's generated code, which its toolchain headers record.

    <root>/<game id>/<gcc|tcc>/linux-x64/cg<version>_<codegen>_gc<config>_f<flavour>
"""
import os
import re
import tomllib

FNV_BASIS = 0x811C9DC5
FNV_PRIME = 0x01000193
ARCH = "linux-x64"
M32 = 0xFFFFFFFF


class IdentityError(Exception):
    pass


def _byte(h, b):
    return ((h ^ b) * FNV_PRIME) & M32


def _text(h, s):
    for b in s.encode():
        h = _byte(h, b)
    return _byte(h, 0)


def _word(h, v):
    v &= M32
    for i in range(4):
        h = _byte(h, (v >> (8 * i)) & 0xFF)
    return h


def _hex(v, label):
    """A hexadecimal text as the game description gives addresses."""
    if not isinstance(v, str):
        raise IdentityError("%s: expected hex string, got %r" % (label, v))
    m = re.match(r"\s*([+-]?)(?:0[xX](?=[0-9a-fA-F]))?([0-9a-fA-F]+)", v)
    if not m or int(m.group(2), 16) > M32:
        raise IdentityError("%s: expected hex string, got %r" % (label, v))
    n = int(m.group(2), 16)
    return (-n) & M32 if m.group(1) == "-" else n


def _hex_list(table, key, label):
    return [_hex(v, label) for v in table.get(key, [])]


def _sorted_unique(h, label, values):
    values = sorted(set(values))
    h = _text(h, label)
    h = _word(h, len(values))
    for v in values:
        h = _word(h, v)
    return h


def config_hash(cfg):
    """The overlay configuration hash of a parsed game.toml."""
    ws = cfg.get("widescreen", {})
    cull = ws.get("cull", {})
    backdrop = ws.get("backdrop", {})
    bg2d = ws.get("bg2d", {})
    rec = cfg.get("recompiler", {})
    cone = cull.get("aspect_cone")

    h = _text(FNV_BASIS, "kelvane-overlay-config-v1")
    w_imms = _hex_list(cull, "screen_w_imms", "cull.screen_w_imms") if "screen_w_imms" in cull else [0x140, 0x141]
    h_imms = _hex_list(cull, "screen_h_imms", "cull.screen_h_imms") if "screen_h_imms" in cull else [0xE0, 0xF1]
    lists = [
        ("sprite_tag_funcs", _hex_list(ws, "sprite_tag_funcs", "sprite_tag_funcs")),
        ("mod_function_entry_funcs", _hex_list(rec, "mod_function_entry_funcs", "mod_function_entry_funcs")),
    ]
    for label, key in (("cull_bias", "bias_sites"), ("cull_range", "range_sites"), ("cull_a1", "a1_sites"),
                       ("cull_screen_x", "screen_x_sites"), ("cull_slti", "slti_sites"),
                       ("cull_slti_lower", "slti_lower_sites"), ("cull_bltz", "bltz_sites"),
                       ("cull_negsub", "negsub_sites"), ("cull_vxrange", "vxrange_sites"),
                       ("cull_depth", "depth_sites"), ("cull_plane_nx", "plane_nx_sites"),
                       ("cull_xclip_load", "xclip_load_sites"), ("cull_nclip_keep", "nclip_keep_sites"),
                       ("cull_nclip_exact", "nclip_exact_sites"), ("cull_branch_keep", "branch_keep_sites")):
        lists.append((label, _hex_list(cull, key, key)))
    lists += [("cull_w_imms", w_imms), ("cull_h_imms", h_imms),
              ("backdrop_x", _hex_list(backdrop, "x_sites", "backdrop.x_sites")),
              ("backdrop_unsquash", _hex_list(backdrop, "unsquash_funcs", "backdrop.unsquash_funcs"))]
    for label, values in lists:
        h = _sorted_unique(h, label, values)

    h = _text(h, "flags")
    h = _word(h, 1 if cull.get("auto_screen_x", False) else 0)
    h = _word(h, 1 if cull.get("auto_backdrop", False) else 0)
    h = _word(h, _hex(bg2d["init_func"], "bg2d.init_func") if "init_func" in bg2d else 0)
    h = _word(h, int(cull.get("guard_pixels", 0)))
    h = _word(h, int(cull.get("activation_guard_pixels", 0)))

    def pairs(entries, label):
        return sorted((_hex(e["address"], label), _hex(e["expected"], label)) for e in entries)

    sx = pairs(ws.get("signed_x_bound", []), "signed_x_bound")
    h = _word(_text(h, "signed_x_bounds"), len(sx))
    for a, e in sx:
        h = _word(_word(h, a), e)

    keep = sorted((_hex(e["address"], "keep"), _hex(e["expected"], "keep"), int(e["result"]) & M32)
                  for e in cull.get("keep", []))
    h = _word(_text(h, "cull_keep"), len(keep))
    for a, e, r in keep:
        h = _word(_word(_word(h, a), e), r)

    angle = pairs(cull.get("angle", []), "angle")
    h = _word(_text(h, "cull_angle"), len(angle))
    for a, e in angle:
        h = _word(_word(h, a), e)

    regs = ("object_reg", "x_reg", "z_reg", "y_reg")
    sites = []
    if cone:
        for e in cone.get("sites", []):
            expected = _hex(e["expected"], "aspect_cone.expected")
            slti = expected >> 26 == 10
            threshold = e.get("cosine_threshold", expected & 0xFFFF if slti else -1)
            site_regs = [int(e.get(r, cone[r])) for r in regs]
            guard = e.get("queue_guard", True)
            sites.append((_hex(e["address"], "aspect_cone.address"), expected, threshold, site_regs,
                          0 if guard is False else 1))
    sites.sort(key=lambda s: (s[0], s[1]))
    h = _word(_text(h, "aspect_cone"), len(sites))
    for a, e, threshold, site_regs, guard in sites:
        h = _word(_word(_word(h, a), e), threshold)
        for r in site_regs:
            h = _word(h, r)
        h = _word(h, guard)

    c = cone or {}
    h = _word(h, _hex(c["forward_addr"], "forward_addr") if "forward_addr" in c else 0)
    for key in ("object_type_offset",) + regs + ("hysteresis_pixels", "queue_reserve"):
        value = c.get(key, 0)
        h = _word(h, value if isinstance(value, int) and not isinstance(value, bool) else 0)
    for key in ("queue_count_addrs", "queue_capacities", "queue_type_masks"):
        values = c.get(key, [0, 0, 0])
        for v in values:
            h = _word(h, int(v) if key == "queue_capacities" else (_hex(v, key) if isinstance(v, str) else 0))

    patches = sorted((_hex(p["address"], "patch.address") & 0x1FFFFFFF, _hex(p["expected"], "patch.expected"),
                      _hex(p["replacement"], "patch.replacement")) for p in rec.get("patch", []))
    h = _word(_text(h, "instruction_patches"), len(patches))
    for s, e, r in patches:
        h = _word(_word(_word(h, s), e), r)

    batch_on = bool(rec.get("load_charge_batch", False))
    batch = _hex_list(rec, "load_charge_batch_funcs", "load_charge_batch_funcs")
    if batch_on and not batch:
        batch = _hex_list(rec, "hot_funcs", "hot_funcs")
    batch.sort()
    h = _word(_text(h, "load_charge_batch"), 1 if batch_on else 0)
    h = _word(h, len(batch))
    for v in batch:
        h = _word(h, v)
    return h


def read_game_toml(path):
    with open(path, "rb") as fh:
        try:
            return tomllib.load(fh)
        except tomllib.TOMLDecodeError as e:
            raise IdentityError("%s: %s" % (path, e))


def codegen_identity(include_dir):
    """(version, hash) recorded in the toolchain's identity header."""
    path = os.path.join(include_dir, "psx_codegen_identity.h")
    try:
        with open(path, "r", encoding="utf-8") as fh:
            text = fh.read()
    except OSError as e:
        raise IdentityError("cannot read %s: %s" % (path, e.strerror))
    version = re.search(r"#define\s+PSX_CODEGEN_IDENTITY_VERSION\s+(\d+)", text)
    digest = re.search(r"#define\s+PSX_CODEGEN_IDENTITY_HASH\s+0x([0-9A-Fa-f]{1,8})u?", text)
    if not version or not digest:
        raise IdentityError("%s: no codegen version and hash" % path)
    return int(version.group(1)), int(digest.group(1), 16)


def build_dir_name(version, codegen_hash, cfg_hash, flavour=0):
    return "cg%d_%08x_gc%08x_f%u" % (version, codegen_hash, cfg_hash, flavour)


def flavour_dir(root, game_id, compiler, version, codegen_hash, cfg_hash, flavour=0):
    return "%s/%s/%s/%s/%s" % (root, game_id, compiler, ARCH,
                               build_dir_name(version, codegen_hash, cfg_hash, flavour))
