"""Overlay mode: one code overlay (an ELF linked at its run-time address)
translated into the C++ of an overlay library and its range manifest.

The bodies are the generator's own (emit.py), so a function charges the
cycles and makes the loads, stores and interrupt checks that statically
compiled code makes. They reach the runtime only through the host service
table the runtime hands to overlay_init: the runtime entry points the
bodies name are defined here, in the library, in terms of that table, and
the inline fast paths of psx_runtime.h see closed roads (no open cycle
batch, no quiet block ends, no inline RAM loads, no cache tags), so every
charge, load and check is made by the host itself. Each function is
exported as "func_%08X"; an interior entry that is not one of its resume
labels escapes to the interpreter."""
import binascii

import discover
import emit
from images import Chunk, Image, load_image

ABI = 21

GLUE = r"""// The runtime entry points the bodies name, through the host table.
namespace {
const OverlayHostApi* g_api;
}
uint32_t cpu_batch_pending = 0;
uint32_t cpu_batch_limit = 0;
uint32_t psx_quiet_block_ends = 0;
uint32_t psx_quiet_limit = 0;
uint32_t cpu_icache_tag_words[1024];  // never a hit: the host keeps the tags
uint8_t psx_icache_model_on = 0;  // no fill here: the host makes every one
const uint8_t* psx_timed_load_ram = nullptr;
uint8_t psx_timed_load_bytes = 0;
uint8_t psx_precise_slice_armed = 0;
uint32_t current_func;
uint32_t last_store_pc;
int codegen_per_instruction_timing;
void cpu_batch_cycles(uint32_t n) {
    if (n) g_api->charge_cycles(n);
}
void cpu_batch_commit(uint32_t n) { cpu_batch_cycles(n); }
void cpu_charge_cycles(uint32_t n) { cpu_batch_cycles(n); }
void cpu_flush_batch(void) {}
void cpu_icache_access(CpuContext* c, uint32_t pc) { g_api->icache_access(c, pc); }
void irq_commit_check_at_pc(CpuContext* c, uint32_t n, uint32_t target) {
    cpu_batch_cycles(n);
    g_api->irq_check_at(c, target);
}
void irq_check_at_pc(CpuContext* c, uint32_t target) { g_api->irq_check_at(c, target); }
void irq_note_rfe(void) { g_api->note_rfe(); }
void irq_exception_return(void) { g_api->exception_return(); }
uint32_t mem_load32_timed(CpuContext* c, uint32_t a, uint32_t t, uint32_t m) { return g_api->load32(c, a, t, m); }
uint32_t mem_load16_timed(CpuContext* c, uint32_t a, uint32_t t, uint32_t m) { return g_api->load16(c, a, t, m); }
uint32_t mem_load8_timed(CpuContext* c, uint32_t a, uint32_t t, uint32_t m) { return g_api->load8(c, a, t, m); }
uint32_t mem_load_cop2(CpuContext* c, uint32_t a) { return g_api->load_cop2(c, a); }
int interp_precise_slice_check(CpuContext* c, uint32_t pc, uint32_t n, int force) {
    return g_api->precise_slice_check(c, pc, n, force);
}
int kernel_syscall(CpuContext* c, uint32_t code) { return g_api->syscall(c, code); }
// Anything the library cannot finish itself goes back to the interpreter,
// which runs the instruction from the guest's own state.
void kernel_address_error(CpuContext* c, uint32_t, uint32_t pc) {
    c->pc = pc;
    g_api->escape(c, 0, 0);
}
void dispatch_unknown_target(CpuContext* c, uint32_t target, uint32_t physical) {
    g_api->unknown_target(c, target, physical);
}
void cpu_muldiv_start(CpuContext* c, uint32_t latency) { g_api->muldiv_start(c, latency); }
void cpu_hilo_interlock(CpuContext* c) { g_api->hilo_interlock(c); }
uint32_t cpu_mult_latency(uint32_t v) { return g_api->mult_latency(v); }
uint32_t cpu_multu_latency(uint32_t v) { return g_api->multu_latency(v); }
void gte_interlock(CpuContext* c) { g_api->gte_interlock(c); }
void gte_read_interlock(CpuContext* c, uint32_t t) { g_api->gte_read_interlock(c, t); }
uint32_t gte_read_data(CpuContext* c, uint32_t i) { return g_api->gte_read_data(c, i); }
uint32_t gte_read_control(CpuContext* c, uint32_t i) { return g_api->gte_read_control(c, i); }
void gte_write_data(CpuContext* c, uint32_t i, uint32_t v) { g_api->gte_write_data(c, i, v); }
void gte_write_control(CpuContext* c, uint32_t i, uint32_t v) { g_api->gte_write_control(c, i, v); }
void gte_command(CpuContext* c, uint32_t command) { g_api->gte_command(c, command); }
void gte_after_store_sxy(uint32_t a, uint32_t i) { g_api->gte_after_store_sxy(a, i); }
"""


def _crc(image, start, end):
    data = b"".join(image.word(pc).to_bytes(4, "little") for pc in range(start, end, 4))
    return binascii.crc32(data) & 0xFFFFFFFF


def translate(elf_path, cpp_path, ranges_path):
    """Writes the library source and the manifest; returns the functions."""
    image = load_image(elf_path)
    return translate_image(image, [], elf_path.split("/")[-1], cpp_path, ranges_path, use_symbols=True)


def raw_image(path, load_addr):
    """Captured guest RAM bytes that ran at `load_addr` (KSEG0)."""
    with open(path, "rb") as fh:
        data = fh.read()
    if not data or len(data) % 4 or load_addr & 3:
        raise ValueError("%s: not whole words at a word address" % path)
    return Image([Chunk("capture", load_addr, load_addr, data, True)])


def translate_image(image, seeds, label, cpp_path, ranges_path, use_symbols=False):
    """The library source and manifest of the functions found in `image`
    from its symbols or the given entry addresses; returns the functions."""
    prog = discover.discover(image, seeds, use_symbols=use_symbols)
    if not prog.functions:
        raise ValueError("%s: no functions to translate" % label)
    unit = emit.Unit(emit.GAME, prog)
    ns = "kvovl"
    tick = [line for line in _tick_inline()]
    out = ["// Generated by kelvane_cli.py overlay; do not edit.",
           "#include <cstdint>",
           "#include \"psx_overlay_abi.h\"",
           ""]
    out.append(GLUE)
    out.append("namespace %s {" % ns)
    out += tick
    for f in prog.functions:
        out.append("void %s(CpuContext* c);" % emit.fn_name(f.entry))
    out.append("")
    for f in prog.functions:
        out += emit.body_lines(unit, f)
        out.append("")
    out.append("}  // namespace %s" % ns)
    out.append("")
    out.append("#define KV_EXPORT extern \"C\" __attribute__((visibility(\"default\")))")
    out.append("KV_EXPORT uint32_t overlay_abi(void) { return %du; }" % ABI)
    out.append("KV_EXPORT void overlay_init(const OverlayHostApi* api) { g_api = api; }")
    out.append("// Every cycle is charged to the host as it is counted: nothing waits.")
    out.append("KV_EXPORT void overlay_flush_cycles(void) {}")
    manifest = ["# kelvane overlay library: %s" % label]
    for f in prog.functions:
        addr = (f.entry & 0x1FFFFFFF) | 0x80000000
        entries = sorted(l & 0x1FFFFFFF for l in f.labels)
        out.append("KV_EXPORT void func_%08X(CpuContext* c) {" % addr)
        out.append("    const uint32_t p = c->pc & 0x1FFFFFFFu;")
        cond = " && ".join(["p != 0u", "p != 0x%08Xu" % (addr & 0x1FFFFFFF)] +
                           ["p != 0x%08Xu" % l for l in entries])
        out.append("    if (%s) {" % cond)
        out.append("        g_api->escape(c, 0, 0);  // not a resume label: interpreted")
        out.append("        return;")
        out.append("    }")
        out.append("    %s::%s(c);" % (ns, emit.fn_name(f.entry)))
        out.append("}")
        manifest.append("F %08X %08X" % (addr, _crc(image, f.entry, f.end)))
        manifest.append("R %08X %X" % (f.entry, f.end - f.entry))
    with open(cpp_path, "w") as fh:
        fh.write("\n".join(out) + "\n")
    with open(ranges_path, "w") as fh:
        fh.write("\n".join(manifest) + "\n")
    return prog.functions


def _tick_inline():
    import tables
    return list(tables.TICK_INLINE)
