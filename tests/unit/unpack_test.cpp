// The unpacker against the payloads the build made from the test kernels,
// and against hand-made payloads for the rules those cannot break.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decompressor/heap.h"
#include "decompressor/unpack.h"
#include "decompressor/unpack_messages.h"
#include "hw/fake/fake_hw.h"
#include "tests/unit/payload_files.h"
#include "tools/payload/gzip_writer.h"
#include "tools/payload/kernel_layout.h"

namespace {

std::vector<std::string> g_messages;
void record_message(const char* message) { g_messages.push_back(message); }

struct unpack_result {
    bool halted;
    s64 result;
    std::vector<std::string> messages;
};

// Runs the unpacker on a fresh heap; a halt (ELF or relocation fault)
// comes back as halted.
unpack_result run_unpack(const kernel_payload& p, u8* out, u64 virt, unpack_error_fn error = record_message)
{
    fake_hw_reset();
    heap_setup();
    heap_next = 0;
    heap_live_count = 0;
    g_messages.clear();
    unpack_result r{false, 0, {}};
    r.halted = fake_hw_runs_to_halt([&] { r.result = unpack_payload(&p, (u64)(uintptr_t)out, virt, error); });
    r.messages = g_messages;
    return r;
}

const payload_files& small_kernel()
{
    static payload_files p = load_payload("test_kernel");
    return p;
}
const payload_files& large_kernel()
{
    static payload_files p = load_payload("test_kernel_large");
    return p;
}

// The kernel's segments in `out` equal those of a placed image; success, or
// where the first difference lies.
::testing::AssertionResult same_kernel(const u8* out, const payload_files& p, const std::vector<u8>& placed)
{
    auto ranges = p.segment_ranges();
    if (ranges.empty() || placed.size() < p.constant("KERNEL_MEM_SIZE"))
        return ::testing::AssertionFailure() << "nothing to compare";
    for (auto [start, size] : ranges)
        for (u64 i = start; i < start + size; i++)
            if (out[i] != placed[i])
                return ::testing::AssertionFailure() << "first difference at offset " << std::hex << i;
    return ::testing::AssertionSuccess();
}

TEST(Unpack, BuiltPayloadsCarryConsistentConstants)
{
    for (const payload_files* p : {&small_kernel(), &large_kernel()}) {
        SCOPED_TRACE(p->name);
        ASSERT_FALSE(p->gz.empty());
        EXPECT_EQ(p->constant("PAYLOAD_SIZE"), p->gz.size());
        EXPECT_EQ(p->constant("PAYLOAD_UNPACKED_SIZE"), p->unpacked.size());
        EXPECT_EQ(p->constant("KERNEL_MEM_SIZE"), p->placed.size());
        // gzip's own ISIZE agrees with the constant.
        u32 isize;
        memcpy(&isize, p->gz.data() + p->gz.size() - 4, 4);
        EXPECT_EQ(isize, p->unpacked.size());
        const u8 header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3};
        EXPECT_EQ(memcmp(p->gz.data(), header, 10), 0);
    }
    EXPECT_GE(large_kernel().unpacked.size(), 32u << 20);
}

// Unpacked where it was linked: the placed kernel, byte for byte.
TEST(Unpack, PlacesTheKernelAsLinked)
{
    for (const payload_files* p : {&small_kernel(), &large_kernel()}) {
        SCOPED_TRACE(p->name);
        std::vector<u8> out(p->needed_size(), 0xee);
        unpack_result r = run_unpack(p->descriptor(), out.data(), KERNEL_PHYS_START);
        ASSERT_FALSE(r.halted);
        EXPECT_EQ(r.result, 0);
        EXPECT_TRUE(r.messages.empty());
        EXPECT_TRUE(same_kernel(out.data(), *p, p->placed));
        EXPECT_EQ(heap_live_count, 0);
        EXPECT_EQ(heap_next, heap_start);
    }
}

// The oracle: the same kernel linked 2 MiB higher is what relocating the
// first by 2 MiB must give.
TEST(Unpack, RelocatedKernelEqualsTheKernelLinkedThere)
{
    payload_files shifted = load_payload("test_kernel_shifted");
    const payload_files& p = small_kernel();
    ASSERT_EQ(shifted.placed.size(), p.placed.size());
    ASSERT_NE(shifted.placed, p.placed);
    std::vector<u8> out(p.needed_size(), 0);
    unpack_result r = run_unpack(p.descriptor(), out.data(), KERNEL_PHYS_START + 0x200000);
    ASSERT_FALSE(r.halted);
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(same_kernel(out.data(), p, shifted.placed));
}

TEST(Unpack, EntryAwayFromTheStart)
{
    payload_files p = load_payload("test_kernel_entry_offset");
    ASSERT_NE(p.constant("KERNEL_ENTRY_OFFSET"), 0u);
    std::vector<u8> out(p.needed_size(), 0);
    unpack_result r = run_unpack(p.descriptor(), out.data(), KERNEL_PHYS_START + 0x400000);
    ASSERT_FALSE(r.halted);
    EXPECT_EQ((u64)r.result, p.constant("KERNEL_ENTRY_OFFSET"));
}

// In place, as the boot-protocol path runs it: the compressed payload near
// the top of a window of the extraction margin plus the image, the output
// growing from the window's bottom through the payload already read.  What
// lies after the payload (the image's code) must survive.
TEST(Unpack, InPlaceInsideTheInitSizeWindow)
{
    constexpr u64 GUARD = 0x10000;
    for (const payload_files* p : {&small_kernel(), &large_kernel()}) {
        SCOPED_TRACE(p->name);
        u64 margin = p->constant("PAYLOAD_EXTRACTION_MARGIN");
        u64 window = margin + p->gz.size() + GUARD;
        std::vector<u8> mem(std::max(window, p->needed_size()), 0);
        memcpy(mem.data() + margin, p->gz.data(), p->gz.size());
        memset(mem.data() + margin + p->gz.size(), 0xc3, GUARD);
        // The output really runs over the compressed input.
        if (p == &large_kernel()) {
            ASSERT_GT(p->unpacked.size(), margin);
        }

        kernel_payload d = p->descriptor();
        d.data = mem.data() + margin;
        unpack_result r = run_unpack(d, mem.data(), KERNEL_PHYS_START);
        ASSERT_FALSE(r.halted);
        EXPECT_EQ(r.result, 0);
        EXPECT_TRUE(r.messages.empty());
        EXPECT_TRUE(same_kernel(mem.data(), *p, p->placed));
        const u8* guard = mem.data() + margin + p->gz.size();
        EXPECT_TRUE(std::all_of(guard, guard + GUARD, [](u8 b) { return b == 0xc3; }));
        // Above the placed kernel the inflated table stays as zlib wrote it.
        u64 table = p->unpacked.size() - 0x1000;
        EXPECT_EQ(memcmp(mem.data() + table, p->unpacked.data() + table, 0x1000), 0);
    }
}

// The heap holds the stream record and inflate's state, never a sliding
// window (32 KiB): a kernel of megabytes unpacks inside 12 KiB.
struct heap_case {
    const char* name;
    u64 heap_bytes;
    bool ok;
    const char* message;
};

class UnpackHeap : public ::testing::TestWithParam<heap_case> {};

TEST_P(UnpackHeap, Budget)
{
    const heap_case& c = GetParam();
    const payload_files& p = small_kernel();
    ASSERT_GT(p.unpacked.size(), 0x100000u);
    std::vector<u8> out(p.needed_size(), 0);
    fake_hw_reset();
    heap_setup();
    heap_limit = heap_start + c.heap_bytes;
    heap_next = 0;
    heap_live_count = 0;
    g_messages.clear();
    kernel_payload d = p.descriptor();
    s64 result = -2;
    bool halted = fake_hw_runs_to_halt([&] { result = unpack_payload(&d, (u64)(uintptr_t)out.data(), KERNEL_PHYS_START, record_message); });
    EXPECT_FALSE(halted);
    EXPECT_EQ(result, c.ok ? 0 : -1);
    if (c.message) {
        EXPECT_EQ(g_messages, std::vector<std::string>{c.message});
    }
    EXPECT_EQ(heap_live_count, 0);
    // A request that failed leaves the cursor past the limit until a
    // release brings the count to 0 (the heap's own rule).
    if (c.ok) {
        EXPECT_EQ(heap_next, heap_start);
    }
    heap_setup();
}

INSTANTIATE_TEST_SUITE_P(Unpack, UnpackHeap,
    ::testing::Values(heap_case{"twelve_kib", 12 << 10, true, nullptr},
                      heap_case{"full_heap", DECOMPRESSOR_HEAP_SIZE, true, nullptr},
                      heap_case{"no_room_for_workspace", 4 << 10, false, UNPACK_MSG_NO_WORKSPACE},
                      heap_case{"no_room_for_stream", 64, false, UNPACK_MSG_NO_STREAM}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Unpack, SetsUpTheHeapWhenNobodyDid)
{
    const payload_files& p = small_kernel();
    std::vector<u8> out(p.needed_size(), 0);
    fake_hw_reset();
    heap_start = heap_limit = heap_next = 0;
    heap_live_count = 0;
    kernel_payload d = p.descriptor();
    EXPECT_EQ(unpack_payload(&d, (u64)(uintptr_t)out.data(), KERNEL_PHYS_START, record_message), 0);
    EXPECT_EQ(heap_start, (u64)(uintptr_t)decompressor_heap);
    EXPECT_EQ(heap_limit, heap_start + DECOMPRESSOR_HEAP_SIZE);
}

// Payloads the build spoiled on purpose: each ends with its own message,
// given to the callback and, past the gzip stage, to the halt.
struct malformed_case {
    const char* payload;
    u64 virt;
    bool halts;
    const char* message;
};

class UnpackMalformed : public ::testing::TestWithParam<malformed_case> {};

TEST_P(UnpackMalformed, StopsWithItsMessage)
{
    const malformed_case& c = GetParam();
    payload_files p = load_payload(c.payload);
    ASSERT_FALSE(p.gz.empty());
    std::vector<u8> out(p.needed_size() ? p.needed_size() : 1, 0);
    unpack_result r = run_unpack(p.descriptor(), out.data(), c.virt);
    EXPECT_EQ(r.halted, c.halts);
    if (!c.halts) {
        EXPECT_EQ(r.result, -1);
    }
    EXPECT_EQ(r.messages, std::vector<std::string>{c.message});
}

INSTANTIATE_TEST_SUITE_P(Unpack, UnpackMalformed,
    ::testing::Values(malformed_case{"test_kernel_bad_elf_magic", KERNEL_PHYS_START, true, UNPACK_MSG_NOT_ELF},
                      malformed_case{"test_kernel_bad_align_4k", KERNEL_PHYS_START, true, UNPACK_MSG_ALIGN},
                      malformed_case{"test_kernel_bad_reloc_out_of_range", 0x1200000, true, UNPACK_MSG_RELOC32},
                      malformed_case{"test_kernel_bad_truncated_gzip", KERNEL_PHYS_START, false, UNPACK_MSG_READ}),
    [](const auto& info) {
        std::string n = info.param.payload;
        return n.substr(strlen("test_kernel_bad_"));
    });

// Unrelocated, the table is never read: even the spoiled one passes.
TEST(Unpack, TableUnreadWithoutDelta)
{
    payload_files p = load_payload("test_kernel_bad_reloc_out_of_range");
    std::vector<u8> out(p.needed_size(), 0);
    unpack_result r = run_unpack(p.descriptor(), out.data(), KERNEL_PHYS_START);
    EXPECT_FALSE(r.halted);
    EXPECT_EQ(r.result, 0);
}

// ---- the gzip member's header and length -------------------------------

std::vector<u8> with_name(const std::vector<u8>& gz, const std::string& name, bool terminated)
{
    std::vector<u8> out(gz.begin(), gz.begin() + 10);
    out[3] |= 0x08;
    out.insert(out.end(), name.begin(), name.end());
    if (terminated)
        out.push_back(0);
    out.insert(out.end(), gz.begin() + 10, gz.end());
    return out;
}

struct gzip_case {
    const char* name;
    std::vector<u8> (*make)(const std::vector<u8>& gz);
    s64 result;
    const char* message;  // null: none
};

class UnpackGzip : public ::testing::TestWithParam<gzip_case> {};

TEST_P(UnpackGzip, Header)
{
    const gzip_case& c = GetParam();
    const payload_files& p = small_kernel();
    std::vector<u8> gz = c.make(p.gz);
    kernel_payload d = p.descriptor();
    d.data = gz.data();
    d.size = (u32)gz.size();
    std::vector<u8> out(p.needed_size(), 0);
    unpack_result r = run_unpack(d, out.data(), KERNEL_PHYS_START);
    EXPECT_FALSE(r.halted);
    EXPECT_EQ(r.result, c.result);
    if (c.message)
        EXPECT_EQ(r.messages, std::vector<std::string>{c.message});
    else
        EXPECT_TRUE(r.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Unpack, UnpackGzip,
    ::testing::Values(
        gzip_case{"file_name_skipped", [](const std::vector<u8>& g) { return with_name(g, "kernel", true); }, 0, nullptr},
        gzip_case{"file_name_unterminated",
                  [](const std::vector<u8>& g) {
                      auto v = std::vector<u8>(g.begin(), g.begin() + 10);
                      v[3] |= 0x08;
                      v.insert(v.end(), {'k', 'e', 'r', 'n'});
                      return v;
                  },
                  -1, UNPACK_MSG_HEADER},
        gzip_case{"nine_bytes", [](const std::vector<u8>& g) { return std::vector<u8>(g.begin(), g.begin() + 9); }, -1,
                  UNPACK_MSG_NOT_GZIP},
        gzip_case{"ten_bytes", [](const std::vector<u8>& g) { return std::vector<u8>(g.begin(), g.begin() + 10); }, -1,
                  UNPACK_MSG_READ},
        gzip_case{"wrong_method",
                  [](const std::vector<u8>& g) {
                      auto v = g;
                      v[2] = 9;
                      return v;
                  },
                  -1, UNPACK_MSG_NOT_GZIP},
        gzip_case{"wrong_id",
                  [](const std::vector<u8>& g) {
                      auto v = g;
                      v[1] = 0x8c;
                      return v;
                  },
                  -1, UNPACK_MSG_NOT_GZIP},
        gzip_case{"trailer_ignored",
                  [](const std::vector<u8>& g) {
                      auto v = g;
                      for (size_t i = v.size() - 8; i < v.size(); i++)
                          v[i] ^= 0x5a;
                      return v;
                  },
                  0, nullptr},
        gzip_case{"corrupt_stream",
                  [](const std::vector<u8>& g) {
                      auto v = g;
                      v[10] = 0xff;  // reserved block type
                      return v;
                  },
                  -1, UNPACK_MSG_INFLATE}),
    [](const auto& info) { return std::string(info.param.name); });

// Inflate must give exactly the unpacked size the image was built for.
TEST(Unpack, StreamOfTheWrongLength)
{
    const payload_files& p = small_kernel();
    for (s64 change : {-4, +4}) {
        SCOPED_TRACE(change);
        std::vector<u8> bytes(p.unpacked.begin(), p.unpacked.end() + (change < 0 ? change : 0));
        if (change > 0)
            bytes.insert(bytes.end(), (size_t)change, 0);
        std::vector<u8> gz;
        std::string error;
        ASSERT_TRUE(gzip_deterministic(bytes, &gz, &error)) << error;
        kernel_payload d = p.descriptor();
        d.data = gz.data();
        d.size = (u32)gz.size();
        std::vector<u8> out(p.needed_size() + 64, 0);
        unpack_result r = run_unpack(d, out.data(), KERNEL_PHYS_START);
        EXPECT_FALSE(r.halted);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.messages, std::vector<std::string>{UNPACK_MSG_INFLATE});
        // Never a byte past the unpacked size.
        EXPECT_TRUE(std::all_of(out.begin() + p.unpacked.size(), out.end(), [](u8 b) { return b == 0; }));
    }
}

TEST(Unpack, NoOutputBuffer)
{
    kernel_payload d = small_kernel().descriptor();
    unpack_result r = run_unpack(d, nullptr, KERNEL_PHYS_START);
    EXPECT_FALSE(r.halted);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.messages, std::vector<std::string>{UNPACK_MSG_NO_OUTPUT});
}

}  // namespace
