// Memory detection of the real-mode setup against scripted BIOS answers:
// the E820 loop's stop rules, E801's two register pairs and its ceiling,
// and AH=88h.
#include <gtest/gtest.h>

#include <vector>

#include "image/setup/host/fake_bios.h"
#include "image/setup/memory.h"

namespace {

// One answer of int 15h AX=E820h.  `bytes` of the entry are written into
// the caller's buffer (20 = a whole entry).
struct e820_answer {
    // Left set, CF reports failure for this answer.
    bool carry;
    // Returned in EAX; anything but the SMAP signature counts as a lost signature.
    u32 eax;
    u32 next;  // continuation value returned in EBX
    boot_e820_entry entry;
    // How many bytes of entry are copied, and also the value returned in ECX.
    unsigned bytes;
};

constexpr u32 SMAP = E820_SIGNATURE;

// A usable-RAM entry of type 1 with all 20 bytes, carry clear and the SMAP signature.
e820_answer ram(u64 addr, u64 size, u32 next) { return {false, SMAP, next, {addr, size, 1}, 20}; }

// One answer of int 15h AX=E801h: the carry, AX/BX and the CX/DX pair.
struct e801_answer {
    bool carry;
    u16 ax, bx, cx, dx;
};

struct scripted_bios {
    std::vector<e820_answer> e820;  // past the end: carry set
    bool endless_e820 = false;      // every call answers one more entry, never continuation 0
    // The default leaves carry set, so E801 fails unless a test scripts it.
    e801_answer e801{true, 0, 0, 0, 0};
    bool carry_88 = true;
    u16 ax_88 = 0;
    unsigned e820_calls = 0;
    std::vector<u32> e820_ebx_in;  // continuation value of each call

    void install()
    {
        // The handler sets CF on entry, so any function it does not answer, and any E820 call past
        // the script, reports failure; CF is cleared only for answers scripted without carry.
        fake_bios_state().handler = [this](u8 n, const bios_regs& in, bios_regs& out) {
            ASSERT_EQ(n, 0x15);
            out.eflags |= BIOS_EFLAGS_CF;
            if (in.ax == 0xe820) {
                // These check that the setup passes the SMAP signature in EDX, a 20-byte size in
                // CX and e820_entry_buffer's 16-bit offset in DI.
                ASSERT_EQ(in.edx, SMAP);
                ASSERT_EQ(in.cx, 20);
                ASSERT_EQ(in.di, (u16)(uintptr_t)&e820_entry_buffer);
                e820_ebx_in.push_back(in.ebx);
                // Every call is counted, including calls past the script, so the tests can check
                // when the loop stops.
                unsigned i = e820_calls++;
                e820_answer a;
                if (endless_e820)
                    a = ram(0x100000ull * i, 0x1000, i + 1);
                else if (i < e820.size())
                    a = e820[i];
                else
                    return;
                // Only the answer's bytes are copied, so the rest of the buffer keeps what the
                // previous call left there.
                memcpy(&e820_entry_buffer, &a.entry, a.bytes);
                out.eax = a.eax;
                out.ebx = a.next;
                out.ecx = a.bytes;
                if (!a.carry)
                    out.eflags &= ~BIOS_EFLAGS_CF;
            } else if (in.ax == 0xe801) {
                out.ax = e801.ax, out.bx = e801.bx, out.cx = e801.cx, out.dx = e801.dx;
                if (!e801.carry)
                    out.eflags &= ~BIOS_EFLAGS_CF;
            } else if (in.ah == 0x88) {
                out.ax = ax_88;
                if (!carry_88)
                    out.eflags &= ~BIOS_EFLAGS_CF;
            }
        };
    }
};

class SetupMemory : public ::testing::Test {
protected:
    boot_params bp{};
    scripted_bios bios;

    // e820_entry_buffer is a global that the setup does not clear between calls, so each test
    // starts it at zero.
    void SetUp() override
    {
        fake_bios_reset();
        e820_entry_buffer = {};
        bios.install();
    }
    void TearDown() override { fake_bios_reset(); }
};

TEST_F(SetupMemory, E820StopRules)
{
    // Carry is clear and the continuation is 4, so only the wrong EAX can end the loop here; with
    // it every entry gathered before is dropped.
    const e820_answer lost{false, 0x12345678, 4, {0, 0, 0}, 20};
    const e820_answer carry_no_sig{true, 0x86, 4, {0, 0, 0}, 0};
    struct {
        const char* name;
        std::vector<e820_answer> answers;
        unsigned entries;
        unsigned calls;
    } cases[] = {
        {"carry on the first call", {{true, SMAP, 0, {}, 0}}, 0, 1},
        {"continuation 0 with the first entry", {ram(0, 0x9fc00, 0)}, 1, 1},
        {"three entries, then carry mid-list", {ram(0, 1, 1), ram(1, 1, 2), ram(2, 1, 3), carry_no_sig}, 3, 4},
        {"three entries, then the signature lost", {ram(0, 1, 1), ram(1, 1, 2), ram(2, 1, 3), lost}, 0, 4},
        {"signature lost on the first call", {lost, ram(0, 1, 0)}, 0, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp resets the buffer and installs the handler again, but bp and the call counter live
        // on across cases, so they are reset here.
        SetUp();
        bp = boot_params{};
        bios.e820 = c.answers;
        bios.e820_calls = 0;
        query_bios_memory(&bp);
        EXPECT_EQ(bp.e820_entries, c.entries);
        EXPECT_EQ(bios.e820_calls, c.calls);
        for (unsigned i = 0; i < c.entries; i++)
            EXPECT_EQ(bp.e820_table[i].addr, c.answers[i].entry.addr);
    }
}

TEST_F(SetupMemory, E820PassesTheContinuationValueAlong)
{
    bios.e820 = {ram(0, 1, 0x11), ram(1, 1, 0x22), ram(2, 1, 0)};
    query_bios_memory(&bp);
    // The first call passes continuation 0, and each later call passes the EBX of the answer
    // before it.
    EXPECT_EQ(bios.e820_ebx_in, (std::vector<u32>{0, 0x11, 0x22}));
    EXPECT_EQ(bp.e820_entries, 3);
}

TEST_F(SetupMemory, E820NeverMakesA129thCall)
{
    bios.endless_e820 = true;
    // With E820 answering, the result is 0 even though E801 and 88h both fail under the default
    // script.
    EXPECT_EQ(query_bios_memory(&bp), 0);
    EXPECT_EQ(bios.e820_calls, 128u);
    EXPECT_EQ(bp.e820_entries, 128);
    EXPECT_EQ(bp.e820_table[127].addr, 0x100000ull * 127);
}

// The buffer is not cleared between calls: bytes the BIOS did not write
// carry the previous entry's values, as on the machine.
TEST_F(SetupMemory, E820PartialEntryKeepsThePreviousBytes)
{
    e820_answer short_one = ram(0x200000, 0, 0);
    // After the first entry, 8 bytes leave size 0x5000 and type 2 in the buffer from the entry
    // before.
    short_one.bytes = 8;  // address only
    bios.e820 = {{false, SMAP, 1, {0x100000, 0x5000, 2}, 20}, short_one};
    query_bios_memory(&bp);
    ASSERT_EQ(bp.e820_entries, 2);
    EXPECT_EQ(bp.e820_table[1].addr, 0x200000u);
    EXPECT_EQ(bp.e820_table[1].size, 0x5000u);
    EXPECT_EQ(bp.e820_table[1].type, 2u);
}

// Worked sums: AX is in KiB below 16 MiB and BX counts 64 KiB blocks above it, so 0x3c00 + 4 * 64
// = 0x3c00 + 256; AX below 15 MiB ignores BX, and 0x3c01 over the ceiling leaves alt_mem_k at 0.
TEST_F(SetupMemory, E801AndAh88)
{
    struct {
        const char* name;
        e801_answer e801;
        bool carry_88;
        u16 ax_88;
        u32 alt_mem_k;
        u16 ext_mem_k;
        int result;
    } cases[] = {
        {"15 MiB and 4 blocks above 16 MiB", {false, 0x3c00, 4, 0, 0}, true, 0, 0x3c00 + 256, 0, 0},
        {"below 15 MiB: AX alone", {false, 0x2000, 9, 0, 0}, true, 0, 0x2000, 0, 0},
        {"above the ceiling: discarded", {false, 0x3c01, 4, 0, 0}, true, 0, 0, 0, -1},
        {"CX/DX pair wins", {false, 0, 0, 0x3c00, 1}, true, 0, 0x3c00 + 64, 0, 0},
        {"E801 carry; 88h answers", {true, 0x3c00, 4, 0, 0}, false, 0xfc00, 0, 0xfc00, 0},
        {"88h with carry still stores AX", {true, 0, 0, 0, 0}, true, 0x1234, 0, 0x1234, -1},
    };
    // No E820 answers are scripted, so the first E820 call fails; the handler reads bios.e801 and
    // the 88h fields through its captured pointer, so changing them is enough without installing
    // it again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bp = boot_params{};
        bios.e801 = c.e801;
        bios.carry_88 = c.carry_88;
        bios.ax_88 = c.ax_88;
        EXPECT_EQ(query_bios_memory(&bp), c.result);
        EXPECT_EQ(bp.alt_mem_k, c.alt_mem_k);
        EXPECT_EQ(bp.screen_info.ext_mem_k, c.ext_mem_k);
    }
}

}  // namespace
