"""Minimal reader for 32-bit little-endian MIPS ELF files (the guest builds).

Standard library only; shared by the PS-X EXE writer and the guest tests.
"""
import struct

PT_LOAD = 1
SHT_SYMTAB = 2
STT_FUNC = 2


class ElfError(Exception):
    pass


class Segment:
    def __init__(self, vaddr, paddr, data, memsz):
        self.vaddr = vaddr
        self.paddr = paddr
        self.data = data
        self.memsz = memsz


class Elf32:
    def __init__(self, blob):
        if len(blob) < 52 or blob[:4] != b"\x7fELF":
            raise ElfError("not an ELF file")
        if blob[4] != 1 or blob[5] != 1:
            raise ElfError("not a 32-bit little-endian ELF file")
        (self.e_type, self.e_machine, _ver, self.entry, phoff, shoff, _flags,
         _ehsize, phentsize, phnum, shentsize, shnum, shstrndx) = struct.unpack_from(
            "<HHIIIIIHHHHHH", blob, 16)
        if self.e_machine != 8:
            raise ElfError("not a MIPS ELF file")
        self.blob = blob
        self.segments = []
        for i in range(phnum):
            off = phoff + i * phentsize
            if off + 32 > len(blob):
                raise ElfError("program header outside the file")
            p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, _f, _a = \
                struct.unpack_from("<IIIIIIII", blob, off)
            if p_type != PT_LOAD or p_memsz == 0:
                continue
            if p_offset + p_filesz > len(blob):
                raise ElfError("segment data outside the file")
            self.segments.append(Segment(p_vaddr, p_paddr,
                                         blob[p_offset:p_offset + p_filesz], p_memsz))
        self.sections = []
        for i in range(shnum):
            off = shoff + i * shentsize
            if off + 40 > len(blob):
                raise ElfError("section header outside the file")
            self.sections.append(struct.unpack_from("<IIIIIIIIII", blob, off))
        self._strtab_index = shstrndx

    def _string(self, section_index, offset):
        sec = self.sections[section_index]
        start = sec[4] + offset
        end = self.blob.index(b"\0", start)
        return self.blob[start:end].decode("latin-1")

    def section_by_name(self, name):
        """(address, size) of the named section, or None."""
        for sec in self.sections:
            if self._string(self._strtab_index, sec[0]) == name:
                return sec[3], sec[5]
        return None

    def symbols(self):
        """Dictionary name -> (value, size, type) from the symbol table."""
        out = {}
        for sec in self.sections:
            if sec[1] != SHT_SYMTAB:
                continue
            strtab = sec[6]
            entsize = sec[9] or 16
            for j in range(sec[5] // entsize):
                off = sec[4] + j * entsize
                st_name, st_value, st_size, st_info, _o, _shndx = struct.unpack_from(
                    "<IIIBBH", self.blob, off)
                if st_name == 0:
                    continue
                out[self._string(strtab, st_name)] = (st_value, st_size, st_info & 0xF)
        return out


def read_elf(path):
    with open(path, "rb") as f:
        return Elf32(f.read())
