// Instruction-word encoders for small guest programs in tests.
#pragma once

#include <cstdint>

namespace mips {
// Packs a register-form word with major opcode 0. The fields are ORed in unmasked, so register
// numbers and sa must stay below 32 and fn below 64, or they spill into the neighbouring field.
// Example: addu(2, 8, 9) gives 0x01000000 | 0x00090000 | 0x1000 | 0x21 = 0x01091021.
constexpr uint32_t r_type(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa, uint32_t fn) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | fn;
}
// Only imm is masked, so a sign-extended negative cannot overwrite the register fields. Example:
// addiu(8, 8, -1) gives 0x24000000 | 0x01000000 | 0x00080000 | 0xFFFF = 0x2508FFFF.
constexpr uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
// The zero word is the same as sll(0, 0, 0), whose write to register 0 is discarded. Zero-filled
// memory therefore executes as nops.
constexpr uint32_t nop() { return 0; }
// Arguments follow assembly order, destination first, and are reordered here for r_type. Constant
// shifts leave the rs field 0.
constexpr uint32_t sll(uint32_t rd, uint32_t rt, uint32_t sa) { return r_type(0, rt, rd, sa, 0); }
constexpr uint32_t sra(uint32_t rd, uint32_t rt, uint32_t sa) { return r_type(0, rt, rd, sa, 3); }
constexpr uint32_t jr(uint32_t rs) { return r_type(rs, 0, 0, 0, 8); }
// rd receives the return address, so jalr(31, 9) calls through register 9 and links in ra.
constexpr uint32_t jalr(uint32_t rd, uint32_t rs) { return r_type(rs, 0, rd, 0, 9); }
constexpr uint32_t syscall() { return 12; }
// The code sits directly above the 6-bit function field and is not masked, so it must fit in 20
// bits.
constexpr uint32_t brk(uint32_t code) { return (code << 6) | 13; }
constexpr uint32_t mfhi(uint32_t rd) { return r_type(0, 0, rd, 0, 16); }
constexpr uint32_t mflo(uint32_t rd) { return r_type(0, 0, rd, 0, 18); }
// The 64-bit product goes to HI and LO, so there is no rd; fetch it with mfhi and mflo.
constexpr uint32_t mult(uint32_t rs, uint32_t rt) { return r_type(rs, rt, 0, 0, 24); }
constexpr uint32_t multu(uint32_t rs, uint32_t rt) { return r_type(rs, rt, 0, 0, 25); }
// The quotient lands in LO and the remainder in HI.
constexpr uint32_t sdiv(uint32_t rs, uint32_t rt) { return r_type(rs, rt, 0, 0, 26); }
constexpr uint32_t divu(uint32_t rs, uint32_t rt) { return r_type(rs, rt, 0, 0, 27); }
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 33); }
constexpr uint32_t subu(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 35); }
constexpr uint32_t or_(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 37); }
constexpr uint32_t slt(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 42); }
constexpr uint32_t sltu(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 43); }
// Opcode 1 is shared by several branches; the rt field selects which one, 0 here and 17 for
// bgezal.
constexpr uint32_t bltz(uint32_t rs, int16_t off) { return i_type(1, rs, 0, static_cast<uint16_t>(off)); }
constexpr uint32_t bgezal(uint32_t rs, int16_t off) { return i_type(1, rs, 17, static_cast<uint16_t>(off)); }
// Takes a full byte address but stores only bits 2 to 27; the CPU takes the top four from the
// delay slot's address, so the target must lie in the same 256 MB region. Example: j(0x80030000)
// is 0x0800C000.
constexpr uint32_t j(uint32_t target) { return (2u << 26) | ((target >> 2) & 0x3FFFFFF); }
constexpr uint32_t jal(uint32_t target) { return (3u << 26) | ((target >> 2) & 0x3FFFFFF); }
constexpr uint32_t beq(uint32_t rs, uint32_t rt, int16_t off) { return i_type(4, rs, rt, static_cast<uint16_t>(off)); }
// off counts words from the delay slot, not from the branch: -4 in a bne at word 4 goes to word 5
// - 4 = 1.
constexpr uint32_t bne(uint32_t rs, uint32_t rt, int16_t off) { return i_type(5, rs, rt, static_cast<uint16_t>(off)); }
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, int16_t imm) { return i_type(9, rs, rt, static_cast<uint16_t>(imm)); }
constexpr uint32_t slti(uint32_t rt, uint32_t rs, int16_t imm) { return i_type(10, rs, rt, static_cast<uint16_t>(imm)); }
// The CPU sign-extends the immediate before the unsigned compare, so -1 means 0xFFFFFFFF.
constexpr uint32_t sltiu(uint32_t rt, uint32_t rs, int16_t imm) { return i_type(11, rs, rt, static_cast<uint16_t>(imm)); }
// Logical immediates are zero-extended by the CPU, hence the unsigned parameter.
constexpr uint32_t andi(uint32_t rt, uint32_t rs, uint16_t imm) { return i_type(12, rs, rt, imm); }
constexpr uint32_t ori(uint32_t rt, uint32_t rs, uint16_t imm) { return i_type(13, rs, rt, imm); }
constexpr uint32_t lui(uint32_t rt, uint16_t imm) { return i_type(15, 0, rt, imm); }
// rt is the CPU register and rd the coprocessor's, for both directions; the rs field picks the
// direction, 0 from and 4 to.
constexpr uint32_t mfc0(uint32_t rt, uint32_t rd) { return (16u << 26) | (rt << 16) | (rd << 11); }
constexpr uint32_t mtc0(uint32_t rt, uint32_t rd) { return (16u << 26) | (4u << 21) | (rt << 16) | (rd << 11); }
constexpr uint32_t rfe() { return (16u << 26) | (16u << 21) | 16; }
constexpr uint32_t mfc2(uint32_t rt, uint32_t rd) { return (18u << 26) | (rt << 16) | (rd << 11); }
constexpr uint32_t mtc2(uint32_t rt, uint32_t rd) { return (18u << 26) | (4u << 21) | (rt << 16) | (rd << 11); }
// Bit 25 marks a command rather than a register move; the mask keeps cmd from reaching it.
constexpr uint32_t cop2(uint32_t cmd) { return (18u << 26) | (1u << 25) | (cmd & 0x1FFFFFF); }
constexpr uint32_t lb(uint32_t rt, int16_t off, uint32_t base) { return i_type(32, base, rt, static_cast<uint16_t>(off)); }
constexpr uint32_t lh(uint32_t rt, int16_t off, uint32_t base) { return i_type(33, base, rt, static_cast<uint16_t>(off)); }
// Pairs with lwr for an unaligned load; each merges only some bytes into rt and keeps the rest.
constexpr uint32_t lwl(uint32_t rt, int16_t off, uint32_t base) { return i_type(34, base, rt, static_cast<uint16_t>(off)); }
constexpr uint32_t lw(uint32_t rt, int16_t off, uint32_t base) { return i_type(35, base, rt, static_cast<uint16_t>(off)); }
constexpr uint32_t lbu(uint32_t rt, int16_t off, uint32_t base) { return i_type(36, base, rt, static_cast<uint16_t>(off)); }
constexpr uint32_t lhu(uint32_t rt, int16_t off, uint32_t base) { return i_type(37, base, rt, static_cast<uint16_t>(off)); }
constexpr uint32_t lwr(uint32_t rt, int16_t off, uint32_t base) { return i_type(38, base, rt, static_cast<uint16_t>(off)); }
constexpr uint32_t sb(uint32_t rt, int16_t off, uint32_t base) { return i_type(40, base, rt, static_cast<uint16_t>(off)); }
constexpr uint32_t sh(uint32_t rt, int16_t off, uint32_t base) { return i_type(41, base, rt, static_cast<uint16_t>(off)); }
constexpr uint32_t swl(uint32_t rt, int16_t off, uint32_t base) { return i_type(42, base, rt, static_cast<uint16_t>(off)); }
constexpr uint32_t sw(uint32_t rt, int16_t off, uint32_t base) { return i_type(43, base, rt, static_cast<uint16_t>(off)); }
constexpr uint32_t swr(uint32_t rt, int16_t off, uint32_t base) { return i_type(46, base, rt, static_cast<uint16_t>(off)); }
// rt names a coprocessor 2 data register here, not a general one.
constexpr uint32_t lwc2(uint32_t rt, int16_t off, uint32_t base) { return i_type(50, base, rt, static_cast<uint16_t>(off)); }
constexpr uint32_t swc2(uint32_t rt, int16_t off, uint32_t base) { return i_type(58, base, rt, static_cast<uint16_t>(off)); }
}  // namespace mips
