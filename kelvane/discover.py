"""Function discovery and label finding over a guest image.

A function is a range [entry, end) of code. Entries come from ELF function
symbols, seeds and the image entry point, and further entries from jal
targets. Labels are the addresses inside a function where its compiled body
can be resumed: branch targets, return addresses after calls, the
instruction after a system call, and addresses other functions jump to."""
from images import ImageError
import mips

RAM_MIRROR_LIMIT = 0x800000
KERNEL_ROM_START, KERNEL_ROM_END = 0x1FC1E4D4, 0x1FC22B73
KERNEL_ROM_DELTA = 0x1FC1DFD4
KERNEL_RAM_START, KERNEL_RAM_END = 0x500, 0x4BA0
SHELL_RAM_START, SHELL_RAM_END = 0x30000, 0x43D43
SHELL_ROM_DELTA = 0x1FBDA500


def canonical_key(addr):
    """The BIOS dispatch key of a guest address: kernel code by its RAM
    address, everything else (the shell included) by its ROM address."""
    k = addr & 0x1FFFFFFF
    if k < RAM_MIRROR_LIMIT:
        k &= 0x1FFFFF
    if KERNEL_ROM_START <= k <= KERNEL_ROM_END:
        k -= KERNEL_ROM_DELTA
    if SHELL_RAM_START <= k <= SHELL_RAM_END:
        k += SHELL_ROM_DELTA
    return k


class Function:
    def __init__(self, entry, end, name=None, sized=False):
        self.entry = entry
        self.end = end
        self.name = name
        self.sized = sized      # extent fixed by a symbol size
        self.labels = set()     # resume labels (never the entry)
        self.insns = []

    def contains(self, addr):
        return self.entry <= addr < self.end

    def __repr__(self):
        return "Function(0x%08X..0x%08X)" % (self.entry, self.end)


class Program:
    """Discovered functions of one image, sorted by entry."""

    def __init__(self, image, functions, outside_targets):
        self.image = image
        self.functions = functions
        self.by_entry = {f.entry: f for f in functions}
        self.outside_targets = outside_targets  # jump/call targets with no code

    def function_at(self, addr):
        lo, hi = 0, len(self.functions)
        while lo < hi:
            mid = (lo + hi) // 2
            f = self.functions[mid]
            if addr < f.entry:
                hi = mid
            elif addr >= f.end:
                lo = mid + 1
            else:
                return f
        return None


def _decode_range(image, start, end):
    out = []
    for pc in range(start, end, 4):
        out.append(mips.decode(image.word(pc), pc))
    return out


def discover(image, seeds=(), use_symbols=True, progress=None):
    """Finds the functions of `image` and their labels."""
    chunks = image.code_chunks()
    if not chunks:
        raise ImageError("image has no code")

    def chunk_of(addr):
        for c in chunks:
            if c.contains(addr):
                return c
        return None

    sized = {}     # entry -> end for symbol functions with a size
    entries = set()
    if use_symbols:
        for s in image.functions:
            c = chunk_of(s.value)
            if c is None or s.value & 3:
                continue
            entries.add(s.value)
            if s.size:
                sized[s.value] = min(s.value + ((s.size + 3) & ~3), c.end)
    for a in seeds:
        a = image.run_address(a)
        if chunk_of(a) is not None:
            entries.add(a)
    if image.entry is not None and chunk_of(image.entry) is not None and not (image.entry & 3):
        entries.add(image.entry)
    if not entries:
        raise ImageError("no function entries (no symbols, seeds or entry point in code)")

    def build(entries):
        funcs = []
        for e in sorted(entries):
            # An entry inside a sized function stays a label of that function.
            if funcs and funcs[-1].sized and funcs[-1].contains(e):
                continue
            c = chunk_of(e)
            end = sized[e] if e in sized else _scan_extent(image, e, c.end)
            funcs.append(Function(e, end, sized=e in sized))
        # A function never runs past the next one's entry.
        for a, b in zip(funcs, funcs[1:]):
            if a.end > b.entry:
                a.end = b.entry
        return funcs

    rounds = 0
    while True:
        rounds += 1
        funcs = build(entries)
        prog = Program(image, funcs, set())
        new = set()
        for f in funcs:
            f.insns = _decode_range(image, f.entry, f.end)
            for i in f.insns:
                if i.kind == mips.JAL and chunk_of(i.target) is not None and not (i.target & 3):
                    owner = prog.function_at(i.target)
                    if i.target not in entries and (owner is None or not owner.sized):
                        new.add(i.target)
        if progress:
            progress(rounds, len(funcs))
        if not new:
            break
        entries |= new

    _find_labels(prog, chunk_of)
    return prog


def _scan_extent(image, entry, limit):
    """End of a function without a size: after the first return or jump
    that no earlier forward branch reaches past."""
    furthest = entry
    pc = entry
    while pc + 4 <= limit:
        i = mips.decode(image.word(pc), pc)
        if i.kind == mips.BRANCH and entry <= i.target < limit:
            furthest = max(furthest, i.target)
        if i.kind in (mips.JR, mips.JUMP) and pc + 4 >= furthest:
            if i.kind == mips.JUMP and entry <= i.target < pc:
                pass  # a backward jump inside the function
            else:
                return min(pc + 8, limit)
        if i.kind == mips.JUMP and entry <= i.target < limit:
            furthest = max(furthest, i.target)
        if i.kind == mips.INVALID and pc >= furthest:
            return pc if pc > entry else pc + 4
        pc += 4
    return limit


def _find_labels(prog, chunk_of):
    outside = set()
    for f in prog.functions:
        for i in f.insns:
            if i.kind in (mips.BRANCH, mips.JUMP, mips.JAL):
                t = i.target
                owner = prog.function_at(t)
                if owner is None:
                    outside.add(t)
                elif t != owner.entry:
                    owner.labels.add(t)
            if i.links or i.kind == mips.SYSCALL:
                resume = i.pc + (4 if i.kind == mips.SYSCALL else 8)
                if f.contains(resume):
                    f.labels.add(resume)
    for f in prog.functions:
        # A label on a delay slot is entered as ordinary code that then
        # continues after the branch; that continuation needs a label too.
        for i in f.insns:
            if i.is_transfer and (i.pc + 4) in f.labels and f.contains(i.pc + 8):
                f.labels.add(i.pc + 8)
        f.labels.discard(f.entry)
    prog.outside_targets = outside
