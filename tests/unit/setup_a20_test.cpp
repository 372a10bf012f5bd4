// The A20 gate of the real-mode setup on a scripted machine: low memory
// and its alias above 1 MiB are one buffer while A20 is off and two once a
// method has turned it on.  Each method (BIOS, keyboard controller, fast
// gate) can be made to work or not, and the keyboard controller can be
// missing altogether.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "decompressor/port_io.h"
#include "hw/fake/fake_hw.h"
#include "image/setup/a20.h"
#include "image/setup/host/fake_bios.h"

namespace {

// Linear 0x200 holds the real-mode vector of interrupt 0x80 (0x80 × 4). Every test checks
// afterwards that it holds this value again.
constexpr u32 VECTOR_80H = 0xdeadbeef;  // what linear 0x200 holds before each test

struct a20_machine {
    bool on = false;
    bool bios_works = false;
    bool kbc_present = true;
    bool kbc_works = false;
    bool fast_gate_works = false;
    u8 port92 = 0x00;

    std::vector<u8> low = std::vector<u8>(0x1000);
    std::vector<u8> high = std::vector<u8>(0x1000);
    // This is the last byte written to port 0x64. A write to 0x60 turns A20 on only when it
    // follows command 0xd1, has bit 1 set, and kbc_works is true.
    u8 last_kbc_command = 0;
    unsigned bios_a20_calls = 0;
    unsigned kbc_status_reads = 0;
    std::vector<fake_port_access> writes;  // to 0x60, 0x64, 0x92

    // Window 1 maps 0x100000. While A20 is off it points at the same buffer as address 0, so a
    // write at 0x100200 shows up at 0x200. sync must run after install has created both windows.
    void sync() { fake_hw_state().phys_windows[1].host = on ? high.data() : low.data(); }

    void install()
    {
        std::memcpy(low.data() + 0x200, &VECTOR_80H, 4);
        fake_hw_state().phys_identity = false;
        fake_hw_state().phys_windows = {{0x0, low.data(), low.size()}, {0x100000, low.data(), low.size()}};
        sync();
        // A status of 0x00 means both controller buffers are empty. A missing controller reads
        // 0xff on both ports.
        fake_hw_state().port_in = [this](u16 port, unsigned) -> u32 {
            switch (port) {
            case 0x64: kbc_status_reads++; return kbc_present ? 0x00 : 0xff;
            case 0x60: return kbc_present ? 0x00 : 0xff;
            case 0x92: return port92;
            default: return 0xff;
            }
        };
        // Every write to 0x60, 0x64 or 0x92 is logged, and the memory map is resynced afterwards
        // in case the write turned A20 on.
        fake_hw_state().port_out = [this](u16 port, unsigned, u32 v) {
            if (port == 0x60 || port == 0x64 || port == 0x92)
                writes.push_back({fake_port_op::out, 1, port, v});
            if (port == 0x64)
                last_kbc_command = (u8)v;
            else if (port == 0x60 && last_kbc_command == 0xd1 && (v & 0x02) && kbc_works)
                on = true;
            else if (port == 0x92) {
                port92 = (u8)v;
                if ((v & 0x02) && fast_gate_works)
                    on = true;
            }
            sync();
        };
        // bios_regs_init sets carry on the way in. A working BIOS clears it, and a failing one
        // leaves it set, so the INT 15h AX=2401h call looks refused.
        fake_bios_state().handler = [this](u8 n, const bios_regs& in, bios_regs& out) {
            if (n == 0x15 && in.ax == 0x2401) {
                bios_a20_calls++;
                if (bios_works) {
                    on = true;
                    out.eflags &= ~BIOS_EFLAGS_CF;
                    sync();
                }
            }
        };
    }

    u32 vector_80h() const
    {
        u32 v;
        std::memcpy(&v, low.data() + 0x200, 4);
        return v;
    }
    bool wrote(u16 port) const
    {
        for (const auto& w : writes)
            if (w.port == port)
                return true;
        return false;
    }
};

class SetupA20 : public ::testing::Test {
protected:
    a20_machine m;
    void SetUp() override
    {
        fake_hw_reset();
        fake_bios_reset();
        port_io_use_defaults();
    }
    void TearDown() override
    {
        fake_bios_reset();
        fake_hw_reset();
    }
};

TEST_F(SetupA20, EachMethodInTurn)
{
    struct {
        const char* name;
        bool already_on, bios, kbc_present, kbc, fast;
        unsigned bios_calls;
        bool writes_kbc, writes_92;
    } cases[] = {
        {"already on: no BIOS call, no port written", true, false, true, false, false, 0, false, false},
        {"the BIOS turns it on", false, true, true, true, true, 1, false, false},
        {"the keyboard controller turns it on", false, false, true, true, true, 1, true, false},
        {"no controller: the fast gate", false, false, false, false, true, 1, false, true},
        {"a controller that ignores us: the fast gate", false, false, true, false, true, 1, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp is run again and m is rebuilt so that every case starts from freshly reset fakes
        // and a fresh script.
        SetUp();
        m = a20_machine{};
        m.on = c.already_on;
        m.bios_works = c.bios;
        m.kbc_present = c.kbc_present;
        m.kbc_works = c.kbc;
        m.fast_gate_works = c.fast;
        m.install();
        // The cases show the order: one BIOS call, then the keyboard controller if present, then
        // the fast gate. When A20 is already on, nothing is tried.
        EXPECT_EQ(a20_gate_open(), 0);
        EXPECT_EQ(m.bios_a20_calls, c.bios_calls);
        EXPECT_EQ(m.wrote(0x64) || m.wrote(0x60), c.writes_kbc);
        EXPECT_EQ(m.wrote(0x92), c.writes_92);
        EXPECT_EQ(m.vector_80h(), VECTOR_80H);
    }
}

TEST_F(SetupA20, KeyboardControllerSequence)
{
    m.kbc_works = true;
    m.install();
    ASSERT_EQ(a20_gate_open(), 0);
    // 0xd1 to 0x64 selects the output port, 0xdf to 0x60 has bit 1 set, and a final 0xff goes to
    // 0x64.
    std::vector<fake_port_access> expected = {
        {fake_port_op::out, 1, 0x64, 0xd1},
        {fake_port_op::out, 1, 0x60, 0xdf},
        {fake_port_op::out, 1, 0x64, 0xff},
    };
    EXPECT_EQ(m.writes, expected);
}

TEST_F(SetupA20, FastGateClearsTheResetBit)
{
    m.kbc_present = false;
    m.fast_gate_works = true;
    m.port92 = 0x01;
    m.install();
    ASSERT_EQ(a20_gate_open(), 0);
    ASSERT_EQ(m.writes.size(), 1u);
    // Port 0x92 read 0x01; the one write, 0x02, sets bit 1 and leaves bit 0 clear.
    EXPECT_EQ(m.writes[0].value, 0x02u);
}

// With nothing working: exactly 255 attempts, each with a BIOS call and a
// fast-gate write; a missing controller costs at most 32 status reads per
// wait; the vector is back every time.
TEST_F(SetupA20, NeverOnGivesUpAfter255Attempts)
{
    m.kbc_present = false;
    m.install();
    EXPECT_EQ(a20_gate_open_with(4), -1);
    EXPECT_EQ(m.bios_a20_calls, 255u);
    EXPECT_EQ(m.writes.size(), 255u);
    EXPECT_FALSE(m.wrote(0x60) || m.wrote(0x64));
    // That is 8160 status reads in all, and none of them ever sees the controller become ready.
    EXPECT_EQ(m.kbc_status_reads, 255u * 32);
    EXPECT_EQ(m.vector_80h(), VECTOR_80H);
}

TEST_F(SetupA20, WrapTestSeesTheAliasAndRestoresTheVector)
{
    m.install();
    EXPECT_EQ(a20_wrap_test(32), 0u);
    // A20 is turned on directly, without any port write, so only the wrap test's own reading is
    // under test.
    m.on = true;
    m.sync();
    EXPECT_NE(a20_wrap_test(32), 0u);
    EXPECT_EQ(m.vector_80h(), VECTOR_80H);
}

TEST_F(SetupA20, KbcWaitDrainsTheOutputBuffer)
{
    // Statuses with bit 0 set (output full) cause a read from 0x60, which gives two data reads.
    // Bit 1 (input full) keeps the wait going until 0x00 appears on the fourth read.
    std::vector<u8> statuses = {0x03, 0x01, 0x02, 0x00};
    size_t i = 0;
    unsigned data_reads = 0;
    fake_hw_state().port_in = [&](u16 port, unsigned) -> u32 {
        if (port == 0x60) {
            data_reads++;
            return 0x55;
        }
        // Once the list is used up, the last status repeats, so any extra read would show up in i.
        return port == 0x64 ? statuses[std::min(i++, statuses.size() - 1)] : 0xff;
    };
    EXPECT_EQ(kbc_wait_empty(), 0);
    EXPECT_EQ(i, 4u);
    EXPECT_EQ(data_reads, 2u);
}

TEST_F(SetupA20, KbcWaitTimesOutOnAStuckInputBuffer)
{
    unsigned reads = 0;
    fake_hw_state().port_in = [&](u16 port, unsigned) -> u32 {
        reads += port == 0x64;
        // Status 0x02 keeps the input buffer full forever, so the wait gives up after 100000
        // status reads and returns -1.
        return 0x02;
    };
    EXPECT_EQ(kbc_wait_empty(), -1);
    EXPECT_EQ(reads, 100000u);
}

}  // namespace
