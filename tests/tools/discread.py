"""Reading side of the guest disc images, for the image checks: ISO 9660
root directory lookups over 2,048-byte sectors."""
import struct

SECTOR = 2048


def sector(iso, lba):
    return iso[lba * SECTOR:(lba + 1) * SECTOR]


def root_directory(iso):
    pvd = sector(iso, 16)
    if pvd[0] != 1 or pvd[1:6] != b"CD001":
        raise ValueError("no primary volume descriptor")
    lba, size = struct.unpack_from("<I", pvd, 158)[0], struct.unpack_from("<I", pvd, 166)[0]
    return lba, size


def list_directory(iso, lba, size):
    out = {}
    for s in range((size + SECTOR - 1) // SECTOR):
        data = sector(iso, lba + s)
        off = 0
        while off < SECTOR and data[off]:
            length = data[off]
            rec = data[off:off + length]
            name = rec[33:33 + rec[32]]
            out[name] = (struct.unpack_from("<I", rec, 2)[0], struct.unpack_from("<I", rec, 10)[0],
                         bool(rec[25] & 2))
            off += length
    return out


def read_file(iso, name):
    lba, size = root_directory(iso)
    entries = list_directory(iso, lba, size)
    flba, fsize, _ = entries[name.encode()]
    return iso[flba * SECTOR:flba * SECTOR + fsize]
