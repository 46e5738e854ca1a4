"""Guest images the generator reads: MIPS ELF32 little-endian executables
(our own builds, with function symbols), PS-X EXE files and raw 512 KiB ROM
images. Standard library only."""
import struct


class ImageError(Exception):
    pass


class Chunk:
    """Bytes of guest code at a run address (vma). `lma` is where the bytes
    sit in the image they were loaded from (differs for code that is copied
    from ROM to RAM before it runs)."""

    def __init__(self, name, vma, lma, data, executable):
        self.name = name
        self.vma = vma
        self.lma = lma
        self.data = bytes(data)
        self.executable = executable

    @property
    def end(self):
        return self.vma + len(self.data)

    def contains(self, addr):
        return self.vma <= addr < self.end

    def word(self, addr):
        off = addr - self.vma
        if off < 0 or off + 4 > len(self.data):
            raise ImageError("address 0x%08X outside %s" % (addr, self.name))
        return struct.unpack_from("<I", self.data, off)[0]


class Symbol:
    def __init__(self, name, value, size):
        self.name = name
        self.value = value
        self.size = size


class Image:
    """A guest program: code chunks, function symbols, an entry point."""

    def __init__(self, chunks, functions=None, entry=None):
        self.chunks = chunks
        self.functions = functions or []  # Symbol list (STT_FUNC)
        self.entry = entry

    def run_address(self, addr):
        """The address code at `addr` runs from: a load address inside a
        chunk that is copied elsewhere maps to the copy."""
        for c in self.code_chunks():
            if c.vma != c.lma and c.lma <= addr < c.lma + len(c.data):
                return c.vma + (addr - c.lma)
        return addr

    def code_chunks(self):
        return [c for c in self.chunks if c.executable and c.data]

    def chunk_at(self, addr):
        for c in self.code_chunks():
            if c.contains(addr):
                return c
        return None

    def word(self, addr):
        c = self.chunk_at(addr)
        if c is None:
            raise ImageError("no code at 0x%08X" % addr)
        return c.word(addr)


SHF_EXECINSTR = 0x4
SHT_PROGBITS = 1
SHT_SYMTAB = 2
STT_FUNC = 2
EM_MIPS = 8
PT_LOAD = 1


def parse_elf(blob):
    """Parses a little-endian 32-bit MIPS ELF into an Image."""
    if len(blob) < 52 or blob[:4] != b"\x7fELF":
        raise ImageError("not an ELF file")
    if blob[4] != 1 or blob[5] != 1:
        raise ImageError("not a 32-bit little-endian ELF")
    (e_type, e_machine, _ver, e_entry, e_phoff, e_shoff, _flags, _ehsize, e_phentsize,
     e_phnum, e_shentsize, e_shnum, e_shstrndx) = struct.unpack_from("<HHIIIIIHHHHHH", blob, 16)
    if e_machine != EM_MIPS:
        raise ImageError("not a MIPS ELF (machine %d)" % e_machine)

    def need(off, size, what):
        if off < 0 or size < 0 or off + size > len(blob):
            raise ImageError("truncated ELF (%s)" % what)

    segments = []
    if e_phnum:
        if e_phentsize < 32:
            raise ImageError("bad program header size")
        need(e_phoff, e_phnum * e_phentsize, "program headers")
        for i in range(e_phnum):
            (p_type, p_offset, p_vaddr, p_paddr, p_filesz, _memsz, _pflags,
             _align) = struct.unpack_from("<IIIIIIII", blob, e_phoff + i * e_phentsize)
            if p_type == PT_LOAD:
                segments.append((p_offset, p_filesz, p_vaddr, p_paddr))

    sections = []
    if e_shnum:
        if e_shentsize < 40:
            raise ImageError("bad section header size")
        need(e_shoff, e_shnum * e_shentsize, "section headers")
        for i in range(e_shnum):
            sections.append(struct.unpack_from("<IIIIIIIIII", blob, e_shoff + i * e_shentsize))
    if not sections:
        raise ImageError("ELF without section headers")

    def section_bytes(sh):
        need(sh[4], sh[5], "section data")
        return blob[sh[4]:sh[4] + sh[5]]

    shstr = section_bytes(sections[e_shstrndx]) if e_shstrndx < len(sections) else b""

    def cstr(table, off):
        if off >= len(table):
            return ""
        end = table.find(b"\0", off)
        return table[off:end if end >= 0 else len(table)].decode("latin-1")

    chunks = []
    for sh in sections:
        name, sh_type, sh_flags, sh_addr, sh_offset, sh_size = sh[:6]
        if sh_type != SHT_PROGBITS or not sh_size or not (sh_flags & 0x2):  # SHF_ALLOC
            continue
        lma = sh_addr
        for (p_offset, p_filesz, p_vaddr, p_paddr) in segments:
            if p_offset <= sh_offset < p_offset + p_filesz:
                lma = p_paddr + (sh_offset - p_offset)
                break
        chunks.append(Chunk(cstr(shstr, name), sh_addr, lma, section_bytes(sh),
                            bool(sh_flags & SHF_EXECINSTR)))

    functions = []
    for sh in sections:
        if sh[1] != SHT_SYMTAB:
            continue
        data = section_bytes(sh)
        link = sh[6]
        strtab = section_bytes(sections[link]) if link < len(sections) else b""
        entsize = sh[9] or 16
        for off in range(0, len(data) - 15, entsize):
            st_name, st_value, st_size, st_info, _other, _shndx = struct.unpack_from("<IIIBBH", data, off)
            if st_info & 0xF == STT_FUNC:
                functions.append(Symbol(cstr(strtab, st_name), st_value & ~1, st_size))
    return Image(chunks, functions, e_entry)


def parse_psx_exe(blob):
    """Parses a PS-X EXE (2,048-byte header, then the text) into an Image
    without symbols."""
    if len(blob) < 0x800 or blob[:8] != b"PS-X EXE":
        raise ImageError("not a PS-X EXE")
    pc0, _gp, t_addr, t_size = struct.unpack_from("<IIII", blob, 0x10)
    if t_size > len(blob) - 0x800:
        raise ImageError("PS-X EXE text larger than the file")
    if t_addr & 3:
        raise ImageError("misaligned PS-X EXE load address")
    text = blob[0x800:0x800 + t_size]
    return Image([Chunk("text", t_addr, t_addr, text, True)], [], pc0)


ROM_BASE = 0xBFC00000
ROM_SIZE = 0x80000


# Parts of the ROM that the BIOS copies to RAM and runs there.
KERNEL_ROM_OFFSET, KERNEL_RAM, KERNEL_SIZE = 0x1E4D4, 0x80000500, 0x46A0
SHELL_ROM_OFFSET, SHELL_RAM, SHELL_SIZE = 0xA500, 0x80030000, 0x13D44


def parse_rom(blob):
    """A raw BIOS image: code at 0xBFC00000, with the kernel and shell copies
    also seen at the RAM addresses they run from (their own jumps and calls
    name those)."""
    if len(blob) != ROM_SIZE:
        raise ImageError("BIOS image is %d bytes, expected %d" % (len(blob), ROM_SIZE))
    kernel = blob[KERNEL_ROM_OFFSET:KERNEL_ROM_OFFSET + KERNEL_SIZE]
    shell = blob[SHELL_ROM_OFFSET:SHELL_ROM_OFFSET + SHELL_SIZE]
    return Image([Chunk("kernel", KERNEL_RAM, ROM_BASE + KERNEL_ROM_OFFSET, kernel, True),
                  Chunk("shell", SHELL_RAM, ROM_BASE + SHELL_ROM_OFFSET, shell, True),
                  Chunk("rom", ROM_BASE, ROM_BASE, blob, True)], [], ROM_BASE)


def load_image(path):
    with open(path, "rb") as f:
        blob = f.read()
    return load_blob(blob, path)


def load_blob(blob, path):
    """An image already read; path only names it in errors."""
    if blob[:4] == b"\x7fELF":
        return parse_elf(blob)
    if blob[:8] == b"PS-X EXE":
        return parse_psx_exe(blob)
    if len(blob) == ROM_SIZE:
        return parse_rom(blob)
    raise ImageError("%s: not an ELF, PS-X EXE or 512 KiB ROM image" % path)


def read_seeds(path):
    """One hexadecimal address per line; '#' starts a comment."""
    seeds = []
    with open(path, "r", encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            text = line.split("#", 1)[0].strip()
            if not text:
                continue
            try:
                value = int(text, 16)
            except ValueError:
                raise ImageError("%s:%d: not a hexadecimal address: %r" % (path, n, text))
            if value & 3 or value > 0xFFFFFFFF:
                raise ImageError("%s:%d: bad function address 0x%X" % (path, n, value))
            seeds.append(value)
    return seeds
