// The unpacker's rules on small hand-made kernels: relocation arithmetic and
// bounds, segment and header checks, and the faults a damaged payload must
// never turn into a read or write outside the buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "decompressor/heap.h"
#include "decompressor/unpack.h"
#include "decompressor/unpack_messages.h"
#include "hw/fake/fake_hw.h"
#include "tools/payload/gzip_writer.h"
#include "tools/payload/kernel_layout.h"

namespace {

// Link address the test segment is built at; the unpacker moves fields by the run address minus
// KERNEL_PHYS_START, so running at KERNEL_PHYS_START + 0x200000 moves each field by 0x200000.
constexpr u64 BASE = KERNEL_VIRT_LINK_BASE;
constexpr u64 SEG_FILE = 0x2000, SEG_MEM = 0x3000;  // the bss starts at 0x2000
// Offsets in the segment of the sign-extended 32-bit field, the inverse 32-bit field and the
// 64-bit field; all lie below SEG_FILE, so each sits in the file bytes and inside the relocation
// bound.
constexpr u64 F32 = 0x100, FINV = 0x200, F64 = 0x300;

// Helpers that read and write through memcpy in host byte order, so an access at any offset is
// defined.
void put32(std::vector<u8>& b, u64 at, u32 v) { memcpy(b.data() + at, &v, 4); }
void put64(std::vector<u8>& b, u64 at, u64 v) { memcpy(b.data() + at, &v, 8); }
u32 get32(const u8* p) { u32 v; memcpy(&v, p, 4); return v; }
u64 get64(const u8* p) { u64 v; memcpy(&v, p, 8); return v; }

// One segment with a field of each kind, built by the payload tool's own
// layout code.
unpacked_payload small_payload()
{
    kernel_input in;
    // The entry lies 0x40 into the kernel, which is the value a successful unpack returns.
    in.entry = KERNEL_PHYS_START + 0x40;
    kernel_segment s{BASE, KERNEL_PHYS_START, SEG_MEM, 0x200000, 5, std::vector<u8>(SEG_FILE, 0x90)};
    // 0x81000100 and 0xffffffff81000100 are the 32-bit and 64-bit forms of one address; 0x7f000000
    // is moved the other way by its inverse relocation.
    put32(s.bytes, F32, 0x81000100);
    put32(s.bytes, FINV, 0x7f000000);
    put64(s.bytes, F64, 0xffffffff81000100);
    in.segments.push_back(s);
    // One relocation in each list, each naming its field by link address: BASE plus the field's
    // offset.
    in.relocations = {{RELOC_32S, BASE + F32, false, true},
                      {RELOC_PC32, BASE + FINV, true, true},
                      {RELOC_64, BASE + F64, false, true}};
    unpacked_payload p;
    std::string error;
    // A build failure is reported with the tool's message, and the payload is returned regardless.
    EXPECT_TRUE(build_unpacked_payload(in, &p, &error)) << error;
    return p;
}

// Pointers into the unpacked image, which begins with the ELF header and then the program headers;
// fault cases edit headers through them before the bytes are gzipped.
elf64_phdr* phdr(std::vector<u8>& b, unsigned i) { return (elf64_phdr*)(b.data() + ELF_HEADER_SIZE + i * ELF_PHDR_SIZE); }
elf64_header* ehdr(std::vector<u8>& b) { return (elf64_header*)b.data(); }

// Collects messages for the error callback, a lambda without captures that cannot reach the
// outcome directly.
std::vector<std::string> g_messages;

// Result of one run: whether it halted, the return value (the entry's offset on success), the
// messages given and the output buffer.
struct outcome {
    bool halted;
    s64 result;
    std::vector<std::string> messages;
    std::vector<u8> out;
};

// Gzips `bytes` and unpacks them at `virt` into a zeroed buffer of kernel_needed_size bytes; the
// fake hardware, the heap and the message list are reset first so every call starts from the same
// state.
outcome unpack_bytes(const std::vector<u8>& bytes, const unpacked_payload& p, u64 virt)
{
    std::vector<u8> gz;
    std::string error;
    EXPECT_TRUE(gzip_deterministic(bytes, &gz, &error));
    // Compressed bytes and length, then the unpacked length and the payload's memory size and
    // relocation bound.
    kernel_payload d{gz.data(), (u32)gz.size(), (u32)bytes.size(), p.mem_size, p.reloc_bound};
    outcome o{false, 0, {}, std::vector<u8>(kernel_needed_size(bytes.size(), p.mem_size), 0)};
    fake_hw_reset();
    heap_setup();
    heap_next = 0;
    heap_live_count = 0;
    g_messages.clear();
    // A halt ends the run with result still 0; halted tells that case apart from a return.
    o.halted = fake_hw_runs_to_halt([&] {
        o.result = unpack_payload(&d, (u64)(uintptr_t)o.out.data(), virt, [](const char* m) { g_messages.push_back(m); });
    });
    o.messages = g_messages;
    return o;
}

TEST(UnpackRules, EachFieldKindMovesByTheDelta)
{
    unpacked_payload p = small_payload();
    outcome o = unpack_bytes(p.bytes, p, KERNEL_PHYS_START + 0x200000);
    ASSERT_FALSE(o.halted);
    EXPECT_EQ(o.result, 0x40);
    // 0x81000100 + 0x200000 = 0x81200100; the 64-bit field gains the same 0x200000.
    EXPECT_EQ(get32(o.out.data() + F32), 0x81200100u);
    // The inverse field moves against the delta: 0x7f000000 - 0x200000 = 0x7ee00000.
    EXPECT_EQ(get32(o.out.data() + FINV), 0x7ee00000u);
    EXPECT_EQ(get64(o.out.data() + F64), 0xffffffff81200100ull);
    // Placed: the segment's other bytes, then its bss as zeros.
    EXPECT_EQ(o.out[0x10], 0x90);
    EXPECT_EQ(o.out[SEG_FILE], 0);
}

// The last word of the table is the last entry of the 32-bit list.
struct bound_case {
    const char* name;
    // The value written over the 32-bit list's last entry, and whether the run must halt on it.
    u32 entry;
    bool halts;
};

class UnpackRelocBound : public ::testing::TestWithParam<bound_case> {};

TEST_P(UnpackRelocBound, FieldMustLieInTheKernel)
{
    unpacked_payload p = small_payload();
    // Fields may lie only in the file bytes: the bound is SEG_FILE, not SEG_MEM.
    ASSERT_EQ(p.reloc_bound, SEG_FILE);
    std::vector<u8> b = p.bytes;
    // Entries hold the low 32 bits of a link address; BASE + 0x2000 passes, while BASE + 0x2001
    // halts with the 32-bit list's message.
    put32(b, b.size() - 4, GetParam().entry);
    outcome o = unpack_bytes(b, p, KERNEL_PHYS_START + 0x200000);
    EXPECT_EQ(o.halted, GetParam().halts);
    if (GetParam().halts) {
        EXPECT_EQ(o.messages, std::vector<std::string>{UNPACK_MSG_RELOC32});
    }
}

INSTANTIATE_TEST_SUITE_P(UnpackRules, UnpackRelocBound,
    ::testing::Values(bound_case{"at_the_bound", (u32)(BASE + SEG_FILE), false},
                      bound_case{"one_past_the_bound", (u32)(BASE + SEG_FILE + 1), true},
                      bound_case{"one_below_the_output", 0x80ffffff, true},
                      bound_case{"first_byte", (u32)BASE, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Each list reports its own kind.
TEST(UnpackRules, EachListHasItsMessage)
{
    unpacked_payload p = small_payload();
    // Table: 0, 64-bit entry, 0, inverse entry, 0, 32-bit entry.
    struct { u64 from_end; const char* message; } cases[] = {
        {4, UNPACK_MSG_RELOC32}, {12, UNPACK_MSG_RELOC_INV32}, {20, UNPACK_MSG_RELOC64}};
    for (const auto& c : cases) {
        std::vector<u8> b = p.bytes;
        // 0x80000000 names no field of the kernel, so whichever list holds it halts with that
        // list's message alone.
        put32(b, b.size() - c.from_end, 0x80000000);
        outcome o = unpack_bytes(b, p, KERNEL_PHYS_START + 0x200000);
        EXPECT_TRUE(o.halted);
        EXPECT_EQ(o.messages, std::vector<std::string>{c.message});
    }
}

// Damage that would walk, read or write outside the buffers stops instead.
struct fault_case {
    const char* name;
    std::function<void(std::vector<u8>&)> spoil;
    u64 virt;
    const char* message;  // null: unpacks
};

class UnpackFaults : public ::testing::TestWithParam<fault_case> {};

TEST_P(UnpackFaults, Stops)
{
    const fault_case& c = GetParam();
    unpacked_payload p = small_payload();
    std::vector<u8> b = p.bytes;
    c.spoil(b);
    outcome o = unpack_bytes(b, p, c.virt);
    // A null message means the spoilt payload must still unpack, with no message at all.
    if (!c.message) {
        EXPECT_FALSE(o.halted);
        EXPECT_TRUE(o.messages.empty());
        return;
    }
    EXPECT_TRUE(o.halted);
    EXPECT_EQ(o.messages, std::vector<std::string>{c.message});
}

// Two MiB above the start, so every fault case runs with relocation on.
constexpr u64 MOVED = KERNEL_PHYS_START + 0x200000;

// p_align 0 is placed while 4 KiB is refused; the entry check holds even unrelocated, at
// KERNEL_PHYS_START, and an entry at KERNEL_PHYS_START + SEG_MEM is refused, so the entry's range
// ends before the last byte plus one.
INSTANTIATE_TEST_SUITE_P(UnpackRules, UnpackFaults,
    ::testing::Values(
        fault_case{"align_zero_is_placed", [](auto& b) { phdr(b, 0)->p_align = 0; }, MOVED, nullptr},
        fault_case{"align_4k", [](auto& b) { phdr(b, 0)->p_align = 0x1000; }, MOVED, UNPACK_MSG_ALIGN},
        fault_case{"note_with_any_alignment_is_skipped",
                   [](auto& b) {
                       // A second header: PT_NOTE, odd alignment, bytes nowhere.
                       ehdr(b)->e_phnum = 2;
                       *phdr(b, 1) = {4, 0, ~0ull, 0, 0, ~0ull, 0, 3};
                   },
                   MOVED, nullptr},
        fault_case{"bad_magic", [](auto& b) { b[0] = 0x7e; }, MOVED, UNPACK_MSG_NOT_ELF},
        fault_case{"headers_past_the_end", [](auto& b) { ehdr(b)->e_phoff = b.size() - 8; }, MOVED,
                   UNPACK_MSG_PHDRS_OUTSIDE},
        fault_case{"headers_offset_wraps", [](auto& b) { ehdr(b)->e_phoff = ~0ull - 16; }, MOVED,
                   UNPACK_MSG_PHDRS_OUTSIDE},
        fault_case{"too_many_headers_for_the_heap", [](auto& b) { ehdr(b)->e_phnum = 2000; }, MOVED,
                   UNPACK_MSG_NO_PHDRS},
        fault_case{"segment_bytes_past_the_end", [](auto& b) { phdr(b, 0)->p_filesz = b.size(); }, MOVED,
                   UNPACK_MSG_SEGMENT_OUTSIDE},
        fault_case{"segment_offset_wraps",
                   [](auto& b) {
                       // (2^64 - 17) + 0x100 wraps to 0xEF, an end that looks inside the buffer;
                       // the unpacker must still refuse the segment.
                       phdr(b, 0)->p_offset = ~0ull - 0x10;
                       phdr(b, 0)->p_filesz = 0x100;
                   },
                   MOVED, UNPACK_MSG_SEGMENT_OUTSIDE},
        fault_case{"segment_below_the_output", [](auto& b) { phdr(b, 0)->p_paddr = KERNEL_PHYS_START - 0x200000; },
                   MOVED, UNPACK_MSG_SEGMENT_OUTSIDE},
        fault_case{"segment_past_the_needed_size",
                   [](auto& b) { phdr(b, 0)->p_paddr = KERNEL_PHYS_START + 0x400000 - 0x1000; }, MOVED,
                   UNPACK_MSG_SEGMENT_OUTSIDE},
        fault_case{"segment_address_wraps", [](auto& b) { phdr(b, 0)->p_paddr = KERNEL_PHYS_START - 1 - 0x1000; },
                   MOVED, UNPACK_MSG_SEGMENT_OUTSIDE},
        fault_case{"entry_below_the_kernel", [](auto& b) { ehdr(b)->e_entry = KERNEL_PHYS_START - 1; }, MOVED,
                   UNPACK_MSG_ENTRY_OUTSIDE},
        fault_case{"entry_past_the_kernel", [](auto& b) { ehdr(b)->e_entry = KERNEL_PHYS_START + SEG_MEM; },
                   KERNEL_PHYS_START, UNPACK_MSG_ENTRY_OUTSIDE},
        fault_case{"table_without_ends",
                   [](auto& b) {
                       // No zero word above the placed kernel: the walk would
                       // run down into it and past the buffer's start.
                       for (u64 at = SEG_MEM; at < b.size(); at += 4)
                           put32(b, at, (u32)(BASE + 0x800));
                   },
                   MOVED, UNPACK_MSG_RELOC_TABLE}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
