/*
 * Tests an x86 instruction decoder by copying instruction bytes into heap blocks of exactly their
 * size and decoding them, either whole with insn_decode or step by step with insn_init and the
 * single-stage getters. The checks cover result codes, length, operand and address sizes, prefix
 * slots, field values and RIP-relative detection. They also check that every proper prefix of a
 * complete instruction counts as truncated, that no more than fifteen bytes are read, and that a
 * stage runs the stages before it only once. The Decoder fixture calls insn_attr_fill_index_arrays
 * before each test body.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "confidential/decoder/insn.h"

namespace {

// The instruction bytes in a heap block of exactly their size: a read past
// the buffer is a sanitizer report, not a silent pass.
struct exact_buffer {
    // The owned copy of the bytes; size() reports its length, so a test never depends on what
    // malloc returned.
    std::vector<u8> bytes;
    // Exactly bytes.size() bytes from malloc, so the first byte past the instruction lies outside
    // the allocation.
    u8* block;
    exact_buffer(std::initializer_list<u8> b) : exact_buffer(std::vector<u8>(b)) {}
    exact_buffer(const std::vector<u8>& b) : bytes(b), block((u8*)std::malloc(b.size()))
    {
        // memcpy is skipped for an empty list because malloc(0) may return null, and memcpy with a
        // null pointer is undefined even for zero bytes.
        if (!bytes.empty())
            std::memcpy(block, bytes.data(), bytes.size());
    }
    // Pairs with the malloc in the constructor; free accepts the null that malloc(0) may have
    // returned.
    ~exact_buffer() { std::free(block); }
    // Copying would give two objects the same block and free it twice, so copies are refused.
    exact_buffer(const exact_buffer&) = delete;
    // Returned as int because the decode calls below take an int length.
    int size() const { return (int)bytes.size(); }
};

struct Decoder : ::testing::Test {
    // Runs before every TEST_F body, so no test depends on the order the tests run in.
    void SetUp() override { insn_attr_fill_index_arrays(); }
};

// One row of the length table: result is 0, INSN_TRUNCATED or INSN_NOT_VALID, and length is 0
// whenever result is not 0. opnd_bytes and addr_bytes are checked on failure too, and then show
// the sizes the decoder settled on before it stopped. For example, "XOP behind 66" fails but still
// reports 2 operand bytes from the 66.
struct length_case {
    const char* name;
    std::initializer_list<u8> bytes;
    insn_mode mode;
    int result;
    int length;
    int opnd_bytes;
    int addr_bytes;
};

// Short names keep each row of the table on one line.
constexpr insn_mode M64 = INSN_MODE_64, M32 = INSN_MODE_32;

TEST_F(Decoder, LengthsAndSizes)
{
    // Worked sizes: in 64-bit code A1 takes a moffset as wide as the address size, so "MOV EAX,
    // moffs64" is 1 + 8 = 9 bytes. Under 67 the address size drops to 4, giving 1 + 1 + 4 = 6. In
    // "32-bit: 48 B8", 48 is a whole one-byte instruction, so the decode stops at length 1.
    const length_case cases[] = {
        {"CPUID", {0x0f, 0xa2}, M64, 0, 2, 4, 8},
        {"RDTSC", {0x0f, 0x31}, M64, 0, 2, 4, 8},
        {"RDTSCP: group 11 reads its ModRM", {0x0f, 0x01, 0xf9}, M64, 0, 3, 4, 8},
        {"IN AL, imm8", {0xe4, 0x70}, M64, 0, 2, 4, 8},
        {"IN AX, imm8", {0x66, 0xe5, 0x70}, M64, 0, 3, 2, 8},
        {"IN AL, DX", {0xec}, M64, 0, 1, 4, 8},
        {"REP INSB", {0xf3, 0x6c}, M64, 0, 2, 4, 8},
        {"REP OUTSW with 67", {0x67, 0xf3, 0x66, 0x6f}, M64, 0, 4, 2, 4},
        {"repeated 66", {0x66, 0x66, 0x90}, M64, 0, 3, 2, 8},
        {"four distinct prefixes and a repeat", {0xf0, 0x66, 0xf2, 0x2e, 0xf0, 0x90}, M64, 0, 6, 2, 8},
        {"a fifth distinct prefix is the opcode", {0x66, 0x67, 0xf0, 0xf3, 0x2e, 0x90}, M64, 0, 5, 2, 4},
        {"MOV RAX, imm64", {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, M64, 0, 10, 8, 8},
        {"MOV AX, imm16", {0x66, 0xb8, 1, 2}, M64, 0, 4, 2, 8},
        {"MOV EAX, moffs64", {0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, M64, 0, 9, 4, 8},
        {"MOV EAX, moffs32 under 67", {0x67, 0xa1, 1, 2, 3, 4}, M64, 0, 6, 4, 4},
        {"MOV EAX, moffs32 in 32-bit code", {0xa1, 1, 2, 3, 4}, M32, 0, 5, 4, 4},
        {"MOV AX, moffs16 in 32-bit code under 67", {0x67, 0xa1, 1, 2}, M32, 0, 4, 4, 2},
        {"ENTER", {0xc8, 0x10, 0x00, 0x01}, M64, 0, 4, 4, 8},
        {"far CALL with REX.W has no form", {0x48, 0x9a, 1, 2, 3, 4, 5, 6}, M64, INSN_TRUNCATED, 0, 8, 8},
        {"far CALL ptr16:32 in 32-bit code", {0x9a, 1, 2, 3, 4, 5, 6}, M32, 0, 7, 4, 4},
        {"far JMP ptr16:16 in 32-bit code", {0x66, 0xea, 1, 2, 3, 4}, M32, 0, 6, 2, 4},
        {"PUSH is 64-bit", {0x50}, M64, 0, 1, 8, 8},
        {"PUSH imm32 is 64-bit", {0x68, 1, 2, 3, 4}, M64, 0, 5, 8, 8},
        {"PUSH in 32-bit code", {0x50}, M32, 0, 1, 4, 4},
        {"CALL through ff /2 is 64-bit", {0xff, 0xd0}, M64, 0, 2, 8, 8},
        {"JMP rel32 under 66 stays rel32", {0x66, 0xe9, 1, 2, 3, 4}, M64, 0, 6, 8, 8},
        {"Jcc rel32 under 66 stays rel32", {0x66, 0x0f, 0x84, 1, 2, 3, 4}, M64, 0, 7, 8, 8},
        {"CALL through ff /2 under 66 stays 64-bit", {0x66, 0xff, 0xd0}, M64, 0, 3, 8, 8},
        {"PUSH imm16 under 66", {0x66, 0x68, 1, 2}, M64, 0, 4, 2, 8},
        {"PUSH imm32 under 66 and REX.W", {0x66, 0x48, 0x68, 1, 2, 3, 4}, M64, 0, 7, 8, 8},
        {"PUSH r16 under 66", {0x66, 0x50}, M64, 0, 2, 2, 8},
        {"32-bit: PUSH imm16 under 66", {0x66, 0x68, 1, 2}, M32, 0, 4, 2, 4},
        {"MOV to DR ignores mod: no SIB, no displacement", {0x0f, 0x23, 0x87, 0x32, 0x95, 0x5e, 0x6f}, M64, 0, 3, 4, 8},
        {"MOV to CR3 with mod 1: no displacement", {0x0f, 0x22, 0x58, 0x00}, M64, 0, 3, 4, 8},
        {"MOV from CR0 with rm 5: no displacement", {0x0f, 0x20, 0x05, 1, 2, 3, 4}, M64, 0, 3, 4, 8},
        {"MOV from DR with rm 4: no SIB", {0x0f, 0x21, 0x04, 0x25, 1, 2, 3, 4}, M64, 0, 3, 4, 8},
        {"32-bit: MOV from CR0 under 67 with rm 6", {0x67, 0x0f, 0x20, 0x06, 1, 2}, M32, 0, 4, 4, 2},
        {"Jcc rel32", {0x0f, 0x84, 1, 2, 3, 4}, M64, 0, 6, 8, 8},
        {"SIB with base 5 and mod 0", {0x8b, 0x04, 0x25, 1, 2, 3, 4}, M64, 0, 7, 4, 8},
        {"RIP-relative", {0x8b, 0x05, 1, 2, 3, 4}, M64, 0, 6, 4, 8},
        {"disp8", {0x8b, 0x40, 0x10}, M64, 0, 3, 4, 8},
        {"SIB and disp32", {0x8b, 0x84, 0x88, 1, 2, 3, 4}, M64, 0, 7, 4, 8},
        {"register form", {0x8b, 0xc0}, M64, 0, 2, 4, 8},
        {"16-bit addressing: no SIB, disp16 for rm 6", {0x67, 0x8b, 0x06, 1, 2}, M32, 0, 5, 4, 2},
        {"16-bit addressing: rm 4 is no SIB", {0x67, 0x8b, 0x04}, M32, 0, 3, 4, 2},
        {"16-bit addressing: mod 2 takes disp16", {0x67, 0x8b, 0x84, 1, 2}, M32, 0, 5, 4, 2},
        {"group 3 with imm8", {0xc1, 0xe0, 0x04}, M64, 0, 3, 4, 8},
        {"F6 /0 TEST has imm8", {0xf6, 0xc0, 0x01}, M64, 0, 3, 4, 8},
        {"F6 /2 NOT has none", {0xf6, 0xd0}, M64, 0, 2, 4, 8},
        {"F7 /0 TEST has imm32", {0xf7, 0xc0, 1, 2, 3, 4}, M64, 0, 6, 4, 8},
        {"F7 /0 TEST under 66 has imm16", {0x66, 0xf7, 0xc0, 1, 2}, M64, 0, 5, 2, 8},
        {"MOV r/m64, imm32 is sign-extended", {0x48, 0xc7, 0xc0, 1, 2, 3, 4}, M64, 0, 7, 8, 8},
        {"BSF under 66 keeps its ModRM", {0x66, 0x0f, 0xbc, 0x40, 0x10}, M64, 0, 5, 2, 8},
        {"BSF under F2 keeps its ModRM", {0xf2, 0x0f, 0xbc, 0x40, 0x10}, M64, 0, 5, 4, 8},
        {"PSHUFD under 66", {0x66, 0x0f, 0x70, 0xc0, 0x1b}, M64, 0, 5, 2, 8},
        {"PSRLW imm under 66: group 16 variant", {0x66, 0x0f, 0x71, 0xd0, 0x01}, M64, 0, 5, 2, 8},
        {"PALIGNR", {0x66, 0x0f, 0x3a, 0x0f, 0xc1, 0x08}, M64, 0, 6, 2, 8},
        {"PSHUFB", {0x66, 0x0f, 0x38, 0x00, 0xc1}, M64, 0, 5, 2, 8},
        {"VZEROUPPER", {0xc5, 0xf8, 0x77}, M64, 0, 3, 4, 8},
        {"VEX3 map 2 with W", {0xc4, 0xe2, 0xf9, 0x00, 0xc1}, M64, 0, 5, 8, 8},
        {"VEX3 map 4 has no table", {0xc4, 0xe4, 0x79, 0x00, 0xc1}, M64, INSN_NOT_VALID, 0, 4, 8},
        {"VEX opcode without a VEX form", {0xc5, 0xf9, 0xa0, 0xc1}, M64, INSN_NOT_VALID, 0, 4, 8},
        {"EVEX-only opcode under VEX", {0xc5, 0xf9, 0x78, 0xc1}, M64, INSN_NOT_VALID, 0, 4, 8},
        {"EVEX with W", {0x62, 0xf1, 0xfd, 0x48, 0x58, 0xc1}, M64, 0, 6, 8, 8},
        {"EVEX-only opcode under EVEX", {0x62, 0xf1, 0x7d, 0x48, 0x78, 0xc1}, M64, 0, 6, 4, 8},
        {"VEX-only opcode without VEX", {0x0f, 0x38, 0xf2, 0xc1}, M64, INSN_NOT_VALID, 0, 4, 8},
        {"VEX group member without a VEX form", {0xc5, 0xf9, 0x71, 0xc0, 1}, M64, INSN_NOT_VALID, 0, 4, 8},
        {"TILESTORED: VEX F3 0F 38 4B with SIB", {0xc4, 0xe2, 0x7a, 0x4b, 0x04, 0x08}, M64, 0, 6, 4, 8},
        {"RORX: VEX 0F 3A F2", {0xc4, 0xe3, 0x7b, 0xf0, 0xc1, 0x05}, M64, 0, 6, 4, 8},
        {"XOP map 9: ModRM only", {0x8f, 0xe9, 0x78, 0xc7, 0xdb}, M64, 0, 5, 4, 8},
        {"XOP map 8: ModRM and imm8", {0x8f, 0xe8, 0x78, 0xc2, 0xec, 0x0e}, M64, 0, 6, 4, 8},
        {"XOP map 0xA with W: SIB, disp8, imm32", {0x8f, 0xea, 0xf8, 0x10, 0x44, 0x24, 0x08, 1, 2, 3, 4}, M64, 0, 11, 8, 8},
        {"XOP map 0xA group: LWPINS", {0x8f, 0xea, 0x78, 0x12, 0xc0, 1, 2, 3, 4}, M64, 0, 9, 4, 8},
        {"32-bit: XOP whatever its R X B bits", {0x8f, 0x09, 0x78, 0xc7, 0xdb}, M32, 0, 5, 4, 4},
        {"32-bit: XOP with a memory operand", {0x8f, 0x68, 0x78, 0xc2, 0x00, 0x0e}, M32, 0, 6, 4, 4},
        {"POP r/m is 8F /0", {0x8f, 0x40, 0x08}, M64, 0, 3, 8, 8},
        {"32-bit: POP r/m is 8F /0", {0x8f, 0x05, 1, 2, 3, 4}, M32, 0, 6, 4, 4},
        {"XOP map 1 does not exist", {0x8f, 0xe1, 0x78, 0x10, 0xc0}, M64, INSN_NOT_VALID, 0, 4, 8},
        {"8F /4 with map 0 is no POP", {0x8f, 0x20, 0x78, 0x10, 0xc0}, M64, INSN_NOT_VALID, 0, 4, 8},
        {"XOP with pp 66", {0x8f, 0xe9, 0x79, 0xc7, 0xdb}, M64, INSN_NOT_VALID, 0, 4, 8},
        {"XOP opcode the map lacks", {0x8f, 0xe9, 0x78, 0x00, 0xc0}, M64, INSN_NOT_VALID, 0, 4, 8},
        {"XOP cut after its second byte", {0x8f, 0xe9}, M64, INSN_TRUNCATED, 0, 4, 8},
        {"XOP behind 66", {0x66, 0x8f, 0xea, 0x78, 0x10, 0xc0, 1, 2, 3, 4}, M64, INSN_NOT_VALID, 0, 2, 8},
        {"XOP behind REX", {0x48, 0x8f, 0xe9, 0x78, 0xc7, 0xdb}, M64, INSN_NOT_VALID, 0, 8, 8},
        {"XOP behind 67 and a segment prefix", {0x67, 0x2e, 0x8f, 0xe9, 0x78, 0xc7, 0x00}, M64, 0, 7, 4, 4},
        {"32-bit: C4 and a byte below C0 is LES", {0xc4, 0x05, 1, 2, 3, 4}, M32, 0, 6, 4, 4},
        {"32-bit: C5 with mod 3 is VEX", {0xc5, 0xf8, 0x77}, M32, 0, 3, 4, 4},
        {"32-bit: 62 with a memory ModRM is BOUND", {0x62, 0x00}, M32, 0, 2, 4, 4},
        {"32-bit: 40 is INC, not REX", {0x40}, M32, 0, 1, 4, 4},
        {"32-bit: 48 B8 is DEC then MOV", {0x48, 0xb8, 1, 2, 3, 4}, M32, 0, 1, 4, 4},
        {"a second REX is an opcode", {0x48, 0x48, 0x90}, M64, 0, 2, 8, 8},
        {"emulation marker kvm", {0x0f, 0x0b, 0x6b, 0x76, 0x6d, 0x0f, 0xa2}, M64, 0, 7, 4, 8},
        {"emulation marker xen", {0x0f, 0x0b, 0x78, 0x65, 0x6e, 0xe4, 0x70}, M64, 0, 7, 4, 8},
        {"cut-off marker is UD2", {0x0f, 0x0b, 0x6b, 0x76}, M64, 0, 2, 4, 8},
        {"3DNow! has ModRM and a trailing byte", {0x0f, 0x0f, 0xc1, 0xb4}, M64, 0, 4, 4, 8},
        {"SYSCALL: opcode bytes alone", {0x0f, 0x05}, M64, 0, 2, 4, 8},
        {"BSWAP: opcode bytes alone", {0x0f, 0xc9}, M64, 0, 2, 4, 8},
        {"CPUID under 66: opcode bytes alone", {0x66, 0x0f, 0xa2}, M64, 0, 3, 2, 8},
        {"0F 19, a reserved NOP with a ModRM: not in the tables", {0x0f, 0x19, 0xc0}, M64, INSN_NOT_VALID, 0, 4, 8},
        {"0F 1D with a memory operand: not in the tables", {0x0f, 0x1d, 0x05, 1, 2, 3, 4}, M64, INSN_NOT_VALID, 0, 4, 8},
        {"0F FF, UD0: not in the tables", {0x0f, 0xff, 0x05, 1, 2, 3, 4}, M64, INSN_NOT_VALID, 0, 4, 8},
        {"0F 24, MOV from a test register: not in the tables", {0x0f, 0x24, 0xc0}, M32, INSN_NOT_VALID, 0, 4, 4},
        {"0F 04, reserved", {0x0f, 0x04}, M64, INSN_NOT_VALID, 0, 4, 8},
        {"EVEX map 5 is no map 1", {0x62, 0xf5, 0x7c, 0x48, 0x10, 0xc1}, M64, INSN_NOT_VALID, 0, 4, 8},
        {"E8 with 3 of its 4 bytes", {0xe8, 1, 2, 3}, M64, INSN_TRUNCATED, 0, 8, 8},
        {"a prefix alone", {0x66}, M64, INSN_TRUNCATED, 0, 2, 8},
        {"REX alone", {0x48}, M64, INSN_TRUNCATED, 0, 8, 8},
        {"empty buffer", {}, M64, INSN_TRUNCATED, 0, 4, 8},
        {"C4 with one byte", {0xc4, 0xe2}, M64, INSN_TRUNCATED, 0, 4, 8},
        {"EVEX with three bytes", {0x62, 0xf1, 0x7c}, M64, INSN_TRUNCATED, 0, 4, 8},
        {"0F alone", {0x0f}, M64, INSN_TRUNCATED, 0, 4, 8},
        {"SIB missing", {0x8b, 0x04}, M64, INSN_TRUNCATED, 0, 4, 8},
        {"moffset half missing", {0xa1, 1, 2, 3, 4, 5}, M64, INSN_TRUNCATED, 0, 4, 8},
        {"ENTER without its second immediate", {0xc8, 0x10, 0x00}, M64, INSN_TRUNCATED, 0, 4, 8},
    };
    // SCOPED_TRACE attaches the case name to each failure, since all rows run inside one test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exact_buffer buf(c.bytes);
        insn in;
        // Each row gets a fresh exact_buffer, so a read past the bytes of this row cannot land in
        // another row's memory.
        EXPECT_EQ(c.result, insn_decode(&in, buf.block, buf.size(), c.mode));
        // Length, operand size and address size are compared even on failure, which pins down what
        // a failed decode leaves behind.
        EXPECT_EQ(c.length, in.length);
        EXPECT_EQ(c.opnd_bytes, in.opnd_bytes);
        EXPECT_EQ(c.addr_bytes, in.addr_bytes);
        // insn_complete must agree with the decode result: true only where the decode returned 0.
        EXPECT_EQ(c.result == 0, insn_complete(&in));
        // next_byte - kaddr is how far the decoder advanced; it must never pass the bytes actually
        // supplied, whether the decode succeeds or fails.
        EXPECT_LE(in.next_byte - in.kaddr, buf.size());
    }
}

TEST_F(Decoder, PrefixSlotsKeepTheLastPrefixInSlotThree)
{
    // slots is the expected in.prefixes.bytes[0..3], and nbytes is the expected count of legacy
    // prefix bytes consumed, repeats included.
    struct {
        const char* name;
        std::initializer_list<u8> bytes;
        u8 slots[4];
        int nbytes;
    } const cases[] = {
        {"REP INSB", {0xf3, 0x6c}, {0xf3, 0, 0, 0xf3}, 1},
        {"66 66", {0x66, 0x66, 0x90}, {0x66, 0, 0, 0x66}, 2},
        {"last prefix swaps with slot 3", {0xf0, 0x66, 0xf2, 0x2e, 0xf0, 0x90}, {0x2e, 0x66, 0xf2, 0xf0}, 5},
        {"fifth distinct prefix left", {0x66, 0x67, 0xf0, 0xf3, 0x2e, 0x90}, {0x66, 0x67, 0xf0, 0xf3}, 4},
        {"two prefixes", {0xf2, 0x66, 0x0f, 0x10, 0xc1}, {0xf2, 0x66, 0, 0x66}, 2},
        {"none", {0x90}, {0, 0, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exact_buffer buf(c.bytes);
        insn in;
        // Only insn_init and the prefix stage run, with x86_64 set to 1, so the opcode and later
        // fields are never decoded here.
        insn_init(&in, buf.block, buf.size(), 1);
        ASSERT_EQ(0, insn_get_prefixes(&in));
        // The four slots are compared as raw bytes, including the zeros left in unused slots.
        EXPECT_EQ(0, std::memcmp(c.slots, in.prefixes.bytes, 4));
        EXPECT_EQ(c.nbytes, in.prefixes.nbytes);
    }
}

// The tables are reached by the last prefix; processors pick the form by
// the last F2 or F3, else by 66.  Where the two could differ, or where the
// prefix picks a form the tables do not hold, the decoder refuses.
TEST_F(Decoder, MandatoryPrefixPicksTheVariantByTheLastPrefix)
{
    // Rows are decoded in 64-bit mode; length is 0 for every row the decoder refuses.
    struct {
        const char* name;
        std::initializer_list<u8> bytes;
        int result;
        int length;
    } const cases[] = {
        {"66 F3 0F B8: F3 last, POPCNT with a ModRM", {0x66, 0xf3, 0x0f, 0xb8, 0xc1}, 0, 5},
        {"F2 F3 0F B8: F3 last", {0xf2, 0xf3, 0x0f, 0xb8, 0xc1}, 0, 5},
        {"66 F2 0F 10: F2 last, MOVSD", {0x66, 0xf2, 0x0f, 0x10, 0xc1}, 0, 5},
        {"2E 66 0F 10: 66 last, MOVUPD", {0x2e, 0x66, 0x0f, 0x10, 0xc1}, 0, 5},
        {"66 0F 38 10, PBLENDVB", {0x66, 0x0f, 0x38, 0x10, 0xc1}, 0, 5},
        {"F3 66 0F B8: processors take F3", {0xf3, 0x66, 0x0f, 0xb8, 0xc1}, INSN_NOT_VALID, 0},
        {"F2 66 0F 10: processors take F2", {0xf2, 0x66, 0x0f, 0x10, 0xc1}, INSN_NOT_VALID, 0},
        {"F3 2E 0F B8: a segment prefix last", {0xf3, 0x2e, 0x0f, 0xb8, 0xc1}, INSN_NOT_VALID, 0},
        {"66 2E 0F 78: EXTRQ with two immediates on AMD", {0x66, 0x2e, 0x0f, 0x78, 0xc0, 1, 2}, INSN_NOT_VALID, 0},
        {"F3 2E 0F AE /0: a group member's F3 form", {0xf3, 0x2e, 0x0f, 0xae, 0xc0}, INSN_NOT_VALID, 0},
        {"F3 0F 28: no F3 form", {0xf3, 0x0f, 0x28, 0xc1}, INSN_NOT_VALID, 0},
        {"F2 0F 38 00: no F2 form", {0xf2, 0x0f, 0x38, 0x00, 0xc1}, INSN_NOT_VALID, 0},
        {"F3 0F 71 /2: no F3 form of the group member", {0xf3, 0x0f, 0x71, 0xd0, 0x01}, INSN_NOT_VALID, 0},
        {"0F 38 10 exists only under 66", {0x0f, 0x38, 0x10, 0xc1}, INSN_NOT_VALID, 0},
    };
    // Each row decodes its own exact buffer, so a refused row reads nothing past its bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exact_buffer buf(c.bytes);
        insn in;
        EXPECT_EQ(c.result, insn_decode(&in, buf.block, buf.size(), INSN_MODE_64));
        EXPECT_EQ(c.length, in.length);
    }
}

TEST_F(Decoder, FieldValues)
{
    // One insn is reused, and each check reads only fields set by the insn_decode call just before
    // it.
    insn in;
    exact_buffer in_al({0xe4, 0x70});
    ASSERT_EQ(0, insn_decode(&in, in_al.block, in_al.size(), INSN_MODE_64));
    // E4 70 is IN AL, imm8: a single opcode byte followed by a one-byte immediate holding 0x70.
    EXPECT_EQ(0x70, in.immediate.value);
    EXPECT_EQ(1, in.immediate.nbytes);
    EXPECT_EQ(0xe4, in.opcode.bytes[0]);

    exact_buffer imm64({0x48, 0xb8, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    ASSERT_EQ(0, insn_decode(&in, imm64.block, imm64.size(), INSN_MODE_64));
    // A 64-bit immediate is split into two 32-bit halves. The low half is 0x44332211 from bytes 11
    // 22 33 44, and the high half is kept as a signed 32-bit value, so 0x88776655 is compared
    // through s32.
    EXPECT_EQ(0x44332211, in.immediate1.value);
    EXPECT_EQ((s32)0x88776655, in.immediate2.value);
    EXPECT_EQ(0x48, in.rex_prefix.value);
    EXPECT_EQ(1, in.rex_prefix.nbytes);

    exact_buffer moffs({0xa1, 1, 0, 0, 0, 2, 0, 0, 0});
    ASSERT_EQ(0, insn_decode(&in, moffs.block, moffs.size(), INSN_MODE_64));
    // The 8-byte moffset is likewise split into two 4-byte halves: 1 from bytes 01 00 00 00 and 2
    // from bytes 02 00 00 00.
    EXPECT_EQ(1, in.moffset1.value);
    EXPECT_EQ(2, in.moffset2.value);
    EXPECT_EQ(4, in.moffset2.nbytes);

    exact_buffer enter({0xc8, 0x10, 0x80, 0xff});
    ASSERT_EQ(0, insn_decode(&in, enter.block, enter.size(), INSN_MODE_64));
    // ENTER takes imm16 then imm8. Bytes 10 80 give 0x8010, read as signed, so the expected value
    // goes through s16; byte ff gives -1 in immediate2.
    EXPECT_EQ((s16)0x8010, in.immediate.value);
    EXPECT_EQ(2, in.immediate.nbytes);
    EXPECT_EQ(-1, in.immediate2.value);
    EXPECT_EQ(1, in.immediate2.nbytes);

    exact_buffer far({0x9a, 0x78, 0x56, 0x34, 0x12, 0x00, 0xf0});
    ASSERT_EQ(0, insn_decode(&in, far.block, far.size(), INSN_MODE_32));
    // ptr16:32 in 32-bit code reads a 4-byte offset, 0x12345678, and then a 2-byte selector from
    // bytes 00 f0.
    EXPECT_EQ(0x12345678, in.immediate1.value);
    EXPECT_EQ(0xf000, in.immediate2.value);  // the selector is zero-extended

    exact_buffer disp({0x8b, 0x44, 0x24, 0xf8});
    ASSERT_EQ(0, insn_decode(&in, disp.block, disp.size(), INSN_MODE_64));
    // ModRM 0x44 is mod 1, rm 4, so a SIB byte (0x24) follows, then one displacement byte f8,
    // which reads as -8.
    EXPECT_EQ(0x44, in.modrm.value);
    EXPECT_EQ(0x24, in.sib.value);
    EXPECT_EQ(-8, in.displacement.value);
    EXPECT_EQ(1, in.displacement.nbytes);

    exact_buffer vex2({0xc5, 0xf8, 0x77});
    ASSERT_EQ(0, insn_decode(&in, vex2.block, vex2.size(), INSN_MODE_64));
    // A two-byte VEX prefix keeps nbytes at 2, while bytes[2] holds a value the decoder fills in
    // itself; the opcode after it is the single byte 77.
    EXPECT_EQ(0xc5, in.vex_prefix.bytes[0]);
    EXPECT_EQ(0xf8, in.vex_prefix.bytes[1]);
    EXPECT_EQ(0x78, in.vex_prefix.bytes[2]);
    EXPECT_EQ(2, in.vex_prefix.nbytes);
    EXPECT_EQ(1, in.opcode.nbytes);

    exact_buffer marker({0x0f, 0x0b, 0x6b, 0x76, 0x6d, 0x0f, 0xa2});
    ASSERT_EQ(0, insn_decode(&in, marker.block, marker.size(), INSN_MODE_64));
    // The five marker bytes count as emulate_prefix_size, not as opcode bytes; the opcode that
    // follows is 0f a2, two bytes.
    EXPECT_EQ(5, in.emulate_prefix_size);
    EXPECT_EQ(2, in.opcode.nbytes);
    EXPECT_EQ(0xa2, in.opcode.bytes[1]);
}

TEST_F(Decoder, RipRelative)
{
    struct {
        const char* name;
        std::initializer_list<u8> bytes;
        // x86_64 is passed straight to insn_init; expected is the value insn_rip_relative must
        // return.
        int x86_64;
        int expected;
    } const cases[] = {
        {"mod 0 rm 5", {0x8b, 0x05, 1, 2, 3, 4}, 1, 1},
        {"REX.B keeps it RIP-relative", {0x41, 0x8b, 0x05, 1, 2, 3, 4}, 1, 1},
        {"SIB with base 5 is absolute", {0x8b, 0x04, 0x25, 1, 2, 3, 4}, 1, 0},
        {"no ModRM", {0x90}, 1, 0},
        {"MOV from CR0 has no memory operand", {0x0f, 0x20, 0x05}, 1, 0},
        {"32-bit code never", {0x8b, 0x05, 1, 2, 3, 4}, 0, 0},
        {"a failing decode says no", {0x8b}, 1, 0},
    };
    for (const auto& c : cases) {
        exact_buffer buf(c.bytes);
        insn in;
        insn_init(&in, buf.block, buf.size(), c.x86_64);
        // Only insn_init runs before insn_rip_relative, so any decoding it needs happens inside
        // that call. A failed decode, as in the lone 8b row, gives 0.
        EXPECT_EQ(c.expected, insn_rip_relative(&in)) << c.name;
    }
}

TEST_F(Decoder, StagesRunTheirPredecessorsAndRunOnce)
{
    // 66 0f 3a 0f is PALIGNR with ModRM 44 (mod 1, rm 4), SIB 24, disp8 10 and imm8 08: 4 + 1 + 1
    // + 1 + 1 = 8 bytes.
    exact_buffer buf({0x66, 0x0f, 0x3a, 0x0f, 0x44, 0x24, 0x10, 0x08});
    insn in;
    insn_init(&in, buf.block, buf.size(), 1);
    // Asking for the displacement first must run the prefix, opcode, ModRM and SIB stages before
    // it, but not the immediate stage.
    ASSERT_EQ(0, insn_get_displacement(&in));
    EXPECT_TRUE(in.prefixes.got && in.opcode.got && in.modrm.got && in.sib.got && in.displacement.got);
    EXPECT_FALSE(in.immediate.got);
    // The cursor is saved so that re-running earlier stages can be shown to consume nothing more.
    const u8* cursor = in.next_byte;
    // ModRM and opcode are already marked got, so these calls must return 0 without moving
    // next_byte.
    ASSERT_EQ(0, insn_get_modrm(&in));
    ASSERT_EQ(0, insn_get_opcode(&in));
    EXPECT_EQ(cursor, in.next_byte);
    // The length stage is called twice; the second call must leave the length at 8 rather than
    // reading further.
    ASSERT_EQ(0, insn_get_length(&in));
    ASSERT_EQ(0, insn_get_length(&in));
    EXPECT_EQ(8, in.length);
    // The opcode is three bytes, 0f 3a 0f; the 66 counts as a prefix.
    EXPECT_EQ(3, in.opcode.nbytes);
}

TEST_F(Decoder, InitClampsTheBufferAndPicksTheMode)
{
    u8 bytes[20] = {};
    insn in;
    // 20 bytes are offered, but end_kaddr is clamped to 15 bytes past the start. x86_64 set to 1
    // gives 8 address bytes and 4 operand bytes.
    insn_init(&in, bytes, 20, 1);
    EXPECT_EQ(bytes + 15, in.end_kaddr);
    EXPECT_EQ(8, in.addr_bytes);
    EXPECT_EQ(4, in.opnd_bytes);
    // A negative length leaves end_kaddr at the start of the buffer, so nothing can be read and
    // the length stage reports INSN_TRUNCATED.
    insn_init(&in, bytes, -3, 0);
    EXPECT_EQ(bytes, in.end_kaddr);
    EXPECT_EQ(4, in.addr_bytes);
    EXPECT_EQ(INSN_TRUNCATED, insn_get_length(&in));
    // INSN_MODE_KERN must decode as 64-bit code, and the unlisted mode value 7 as 32-bit code.
    EXPECT_EQ(0, insn_decode(&in, bytes, 20, INSN_MODE_KERN));
    EXPECT_EQ(1, in.x86_64);
    EXPECT_EQ(0, insn_decode(&in, bytes, 20, (insn_mode)7));
    EXPECT_EQ(0, in.x86_64);
}

// Fifteen prefixes fill the window: the opcode would be byte 16, which is
// never read, even when the caller claims a longer buffer.
TEST_F(Decoder, NeverReadsBeyondFifteenBytes)
{
    // Fifteen 66 prefixes and nothing else; the block holds exactly these 15 bytes.
    std::vector<u8> prefixes(15, 0x66);
    exact_buffer buf(prefixes);
    insn in;
    // The claimed length of 40 is clamped to 15, so the decoder stops at the end of the block and
    // reports truncation instead of reading a sixteenth byte.
    EXPECT_EQ(INSN_TRUNCATED, insn_decode(&in, buf.block, 40, INSN_MODE_64));
    EXPECT_EQ(0, in.length);
}

// Every proper prefix of a complete instruction is reported as truncated,
// never as a shorter instruction; the bytes sit at the end of their block.
TEST_F(Decoder, TruncatedInstructionsAreNeverDecoded)
{
    // Each entry is one complete 64-bit instruction whose last byte belongs to a trailing field
    // such as an immediate, displacement or moffset.
    const std::vector<std::vector<u8>> instructions = {
        {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8},
        {0x67, 0x66, 0x0f, 0x3a, 0x0f, 0x84, 0x88, 1, 2, 3, 4, 5},
        {0x62, 0xf1, 0xfd, 0x48, 0x58, 0x84, 0x24, 1, 2, 3, 4},
        {0xc4, 0xe3, 0x7b, 0xf0, 0x44, 0x24, 0x08, 0x05},
        {0x8f, 0xea, 0x78, 0x10, 0x44, 0x24, 0x08, 1, 2, 3, 4},
        {0x0f, 0x0b, 0x78, 0x65, 0x6e, 0xc8, 1, 2, 3},
        {0xa1, 1, 2, 3, 4, 5, 6, 7, 8},
        {0x0f, 0x01, 0xf9},
        {0xf3, 0x48, 0xa5},
    };
    for (const auto& full : instructions) {
        {
            // Each full entry must decode to exactly its own size first, so a shorter buffer can
            // only mean the instruction was cut.
            exact_buffer whole(full);
            insn in;
            ASSERT_EQ(0, insn_decode(&in, whole.block, whole.size(), INSN_MODE_64));
            ASSERT_EQ(whole.size(), in.length);
        }
        // cut runs from 0, the empty buffer, to one byte short of the full instruction.
        for (size_t cut = 0; cut < full.size(); cut++) {
            // A cut-off marker decodes as UD2: only cut points inside the
            // instruction behind it count.
            if (full[0] == 0x0f && full[1] == 0x0b && cut >= 2 && cut < 5)
                continue;
            // The cut copy sits alone in an exact block, so the first missing byte lies outside
            // the allocation.
            exact_buffer part(std::vector<u8>(full.begin(), full.begin() + (long)cut));
            insn in;
            EXPECT_EQ(INSN_TRUNCATED, insn_decode(&in, part.block, part.size(), INSN_MODE_64))
                << "cut at " << cut;
            // A truncated decode must leave length at 0 and must not mark the immediate as read.
            EXPECT_EQ(0, in.length);
            EXPECT_FALSE(in.immediate.got);
        }
    }
}

}  // namespace
