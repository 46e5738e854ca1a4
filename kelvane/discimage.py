"""Reading the executable a disc boots: ISO 9660 over 2,048-byte sectors
(.iso) or raw 2,352-byte sectors (.bin, or the .bin a .cue names), its
SYSTEM.CNF and the file its BOOT line names."""
import os
import struct

COOKED, RAW = 2048, 2352
SYNC = b"\x00" + b"\xff" * 10 + b"\x00"
MAX_FILE = 8 * 1024 * 1024      # an executable fills at most the 2 MiB of RAM
MAX_DIR = 1024 * 1024
MAX_DEPTH = 8


class DiscImageError(Exception):
    pass


def _bin_of_cue(path):
    with open(path, "r", encoding="latin-1") as f:
        for line in f:
            words = line.strip()
            if words.upper().startswith("FILE"):
                rest = words[4:].strip()
                if rest.startswith('"'):
                    name = rest[1:rest.find('"', 1)]
                else:
                    name = rest.split()[0] if rest.split() else ""
                if name:
                    return os.path.join(os.path.dirname(os.path.abspath(path)), name)
    raise DiscImageError("the cue sheet names no file")


class _Disc:
    def __init__(self, f, size):
        self.f = f
        f.seek(16 * RAW)
        head = f.read(16)
        if size % RAW == 0 and head[:12] == SYNC:
            self.stride, self.offset = RAW, 24 if head[15] == 2 else 16
        elif size % COOKED == 0:
            self.stride, self.offset = COOKED, 0
        else:
            raise DiscImageError("not a whole number of CD sectors")
        self.sectors = size // self.stride

    def read(self, lba, size):
        out = bytearray()
        while len(out) < size:
            if lba >= self.sectors:
                raise DiscImageError("a file runs past the end of the disc")
            self.f.seek(lba * self.stride + self.offset)
            chunk = self.f.read(COOKED)
            if len(chunk) < COOKED:
                raise DiscImageError("short read at sector %d" % lba)
            out += chunk
            lba += 1
        return bytes(out[:size])

    def root(self):
        pvd = self.read(16, COOKED)
        if pvd[0] != 1 or pvd[1:6] != b"CD001":
            raise DiscImageError("no ISO 9660 volume")
        return struct.unpack_from("<I", pvd, 158)[0], struct.unpack_from("<I", pvd, 166)[0]

    def lookup(self, lba, size, name):
        if size > MAX_DIR:
            raise DiscImageError("directory too large")
        data = self.read(lba, size)
        want = name.upper()
        for s in range(0, len(data), COOKED):
            off = s
            while off < s + COOKED and data[off]:
                rec = data[off:off + data[off]]
                off += data[off]
                if len(rec) < 34:
                    break
                entry = rec[33:33 + rec[32]].decode("latin-1").upper()
                if entry == want or entry.split(";")[0] == want.split(";")[0]:
                    return (struct.unpack_from("<I", rec, 2)[0], struct.unpack_from("<I", rec, 10)[0],
                            bool(rec[25] & 2))
        raise DiscImageError("%s not found" % name)

    def read_path(self, parts):
        lba, size = self.root()
        for depth, part in enumerate(parts):
            if depth >= MAX_DEPTH:
                raise DiscImageError("path too deep")
            lba, size, is_dir = self.lookup(lba, size, part)
            if is_dir != (depth < len(parts) - 1):
                raise DiscImageError("%s is not a %s" % (part, "folder" if is_dir else "file"))
        if size > MAX_FILE:
            raise DiscImageError("file too large")
        return self.read(lba, size)


def boot_path(cnf):
    """The file a SYSTEM.CNF boots, as path parts: BOOT = cdrom:\\DIR\\NAME;1."""
    for line in cnf.decode("latin-1").splitlines():
        key, _, value = line.partition("=")
        if key.strip().upper() != "BOOT":
            continue
        value = value.strip()
        if value.lower().startswith("cdrom:"):
            value = value[6:]
        parts = [p for p in value.replace("/", "\\").split("\\") if p]
        if parts and all(p not in (".", "..") for p in parts):
            return parts
    raise DiscImageError("SYSTEM.CNF has no BOOT line")


def read_boot_exe(path):
    """(name, bytes) of the executable the disc boots."""
    try:
        if path.lower().endswith(".cue"):
            path = _bin_of_cue(path)
        with open(path, "rb") as f:
            disc = _Disc(f, os.fstat(f.fileno()).st_size)
            parts = boot_path(disc.read_path(["SYSTEM.CNF"]))
            return "\\".join(parts), disc.read_path(parts)
    except OSError as e:
        raise DiscImageError(str(e))
