/*
 * Tests how the KASLR random value is built: kaslr_mix, the fold of the build text and
 * boot_params, and the choice among RDRAND, the TSC and the i8254 timer. The fixture scripts CPUID
 * leaf 1 through cpu and emulates a PIT read-back on ports 0x43 and 0x40 through fake_pit. That
 * lets each case predict exactly which value enters the hash. The timer is consulted only when
 * neither processor source gave a value.
 */
#include <gtest/gtest.h>

#include "decompressor/active_boot_params.h"
#include "decompressor/cpu_features.h"
#include "placement/entropy.h"
#include "placement_machine.h"

namespace {

// An i8254 whose read-back reports a null count for the first `null_reads`
// latches and then the scripted count.
struct fake_pit {
    // Latches numbered up to null_reads report the null-count status bit 0x40, and later latches
    // report a loaded count.
    unsigned null_reads = 0;
    u16 count = 0;
    unsigned latches = 0;
    unsigned next_byte = 0;  // 0 status, 1 low, 2 high
};

struct Entropy : ::testing::Test {
    placement_machine m;
    fake_pit pit;

    Entropy()
    {
        // kaslr_get_random_long reads boot_params through this global, so it must point at the
        // machine's copy before any call.
        active_boot_params = m.bp();
        auto& hw = fake_hw_state();
        hw.port_out = [this](u16 port, unsigned, u32 value) {
            // 0xc2 is the i8254 read-back command latching both status and count of counter 0.
            // Each one restarts the byte sequence at the status byte.
            if (port == 0x43 && value == 0xc2) {
                pit.latches++;
                pit.next_byte = 0;
            }
        };
        hw.port_in = [this](u16 port, unsigned) -> u32 {
            if (port != 0x40)
                return 0xff;
            switch (pit.next_byte++) {
            // Bytes come in the order status, low, high, and any further read repeats the high
            // byte.
            case 0: return pit.latches <= pit.null_reads ? 0x40 : 0;
            case 1: return pit.count & 0xff;
            default: return pit.count >> 8;
            }
        };
        cpu(false, false);
    }
    ~Entropy() override { active_boot_params = nullptr; }

    // CPUID leaf 1 with or without RDRAND (ECX bit 30) and TSC (EDX bit 4).
    void cpu(bool rdrand, bool tsc)
    {
        fake_cpuid_entry table[] = {
            {0, 0, true, {1, 0, 0, 0}},
            {1, 0, true, {0x600, 0, rdrand ? 1u << 30 : 0, tsc ? 1u << 4 : 0}},
        };
        fake_hw_set_cpuid(table, 2);
        cpu_feature_record_filled = 0;
    }
    size_t timer_accesses()
    {
        size_t n = 0;
        for (auto& a : fake_hw_state().port_log)
            n += a.port == 0x40 || a.port == 0x43;
        return n;
    }
};

// The hash of the documented inputs, worked out independently of the code.
u64 reference_hash(const boot_params* bp)
{
    // Each 8-byte word is read little-endian and folded in as h = rotate-right(h, 7) ^ w. The fold
    // covers 21 words (168 bytes) of the build text, then 512 words (4096 bytes) of boot_params.
    u64 h = 0;
    auto fold = [&](const u8* p, size_t words) {
        for (size_t i = 0; i < words; i++) {
            u64 w = 0;
            for (int b = 7; b >= 0; b--)
                w = w << 8 | p[i * 8 + b];
            h = (h >> 7 | h << 57) ^ w;
        }
    };
    fold(reinterpret_cast<const u8*>(build_identification_text), 21);
    fold(reinterpret_cast<const u8*>(bp), 512);
    return h;
}

TEST(EntropyMix, FinalStep)
{
    EXPECT_EQ(kaslr_mix(0), 0u);
    // With h = 1 the product is the constant itself with a high half of 0, so adding the halves
    // returns the constant.
    EXPECT_EQ(kaslr_mix(1), 0x5d6008cbf3848dd3u);
    // h = 2^63: product = C << 63, low half (C & 1) << 63, high half C >> 1.
    EXPECT_EQ(kaslr_mix(1ull << 63), (1ull << 63) + (0x5d6008cbf3848dd3ull >> 1));
}

TEST_F(Entropy, AllSourcesMixedAsDescribed)
{
    struct {
        const char* name;
        bool rdrand, tsc;
        std::vector<u64> rdrand_values;
        u64 expected_xor;  // what the processor sources add to the hash
        bool timer_read;
    } cases[] = {
        {"rdrand_and_tsc", true, true, {0x1111}, 0x1111 ^ 0x5000, false},
        {"rdrand_only", true, false, {0x2222}, 0x2222, false},
        // Ten failed tries add nothing; the TSC still mixes in.
        {"rdrand_fails_tsc_present", true, true, {}, 0x5000, false},
        {"tsc_only", false, true, {0x3333}, 0x5000, false},
        {"rdrand_fails_no_tsc", true, false, {}, 0xbeef, true},
        {"neither", false, false, {}, 0xbeef, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        cpu(c.rdrand, c.tsc);
        auto& hw = fake_hw_state();
        hw.rdrand_values = c.rdrand_values;
        hw.rdrand_next = 0;
        hw.tsc = 0x5000;
        // Clearing the log makes timer_accesses count this pass only.
        hw.port_log.clear();
        pit = {0, 0xbeef};
        EXPECT_EQ(kaslr_get_random_long(), kaslr_mix(reference_hash(m.bp()) ^ c.expected_xor));
        EXPECT_EQ(timer_accesses() > 0, c.timer_read);
    }
}

TEST_F(Entropy, EveryByteOfBootParamsCounts)
{
    pit.count = 7;
    u64 base = kaslr_get_random_long();
    // Offsets from the first to the last byte of the 4096-byte block. Each flip is undone before
    // the next, so only one byte differs at a time.
    for (size_t off : {0ul, 0x1f1ul, 0x2d0ul, 4095ul}) {
        SCOPED_TRACE(off);
        reinterpret_cast<u8*>(m.bp())[off] ^= 0x01;
        pit = {0, 7};
        EXPECT_NE(kaslr_get_random_long(), base);
        reinterpret_cast<u8*>(m.bp())[off] ^= 0x01;
    }
    pit = {0, 7};
    EXPECT_EQ(kaslr_get_random_long(), base);
    // Changing only the timer count from 7 to 8 changes the result, which shows that the timer
    // feeds the hash when no processor source is present.
    pit = {0, 8};
    EXPECT_NE(kaslr_get_random_long(), base);
}

TEST_F(Entropy, TimerWaitsForALoadedCount)
{
    // Three latches report a null count, so the fourth read-back yields 0x1234.
    pit = {3, 0x1234};
    EXPECT_EQ(i8254_read_counter0(), 0x1234);
    EXPECT_EQ(pit.latches, 4u);
    // A read-back is: control word, then status, low and high byte of counter 0.
    auto& log = fake_hw_state().port_log;
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0], (fake_port_access{fake_port_op::out, 1, 0x43, 0xc2}));
    EXPECT_EQ(log[1].port, 0x40);
    EXPECT_EQ(log[3].port, 0x40);
}

TEST_F(Entropy, TimerThatNeverLoadsDoesNotHang)
{
    pit = {~0u, 0x4321};
    EXPECT_EQ(i8254_read_counter0(), 0x4321);
    // With every status null, reading stops after I8254_READBACK_TRIES latches and still returns
    // the count.
    EXPECT_EQ(pit.latches, I8254_READBACK_TRIES);
}

}  // namespace
