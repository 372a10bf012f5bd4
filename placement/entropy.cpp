#include "placement/entropy.h"

#include "decompressor/active_boot_params.h"
#include "decompressor/cpu_features.h"
#include "decompressor/port_io.h"
#include "decompressor/string.h"
#include "hw/hw.h"

// Only its first 21 words (168 bytes) are hashed; the text fills exactly
// that much before its last two bytes.
const char build_identification_text[170] =
    "bootimage x86-64 kernel image: boot-protocol and UEFI entries, gzip payload, "
    "randomised placement from E820, EFI map and SRAT, SEV and TDX guest support; a g++ -O2 build";
static_assert(sizeof(build_identification_text) == 170);

namespace {
constexpr unsigned RDRAND_TRIES = 10;

constexpr u16 I8254_PORT_CONTROL = 0x43;
constexpr u16 I8254_PORT_COUNTER0 = 0x40;
constexpr u8 I8254_READBACK_COUNTER0 = 0xc2;  // latch count and status of counter 0
constexpr u8 I8254_STATUS_NULL_COUNT = 0x40;
}  // namespace

u64 kaslr_hash_words(u64 h, const void* data, u64 words)
{
    const u8* p = static_cast<const u8*>(data);
    for (u64 i = 0; i < words; i++) {
        u64 word;
        memcpy(&word, p + i * 8, 8);
        h = ((h >> 7) | (h << 57)) ^ word;
    }
    return h;
}

u64 kaslr_mix(u64 h)
{
    unsigned __int128 product = (unsigned __int128)h * KASLR_MIX_CONSTANT;
    return (u64)product + (u64)(product >> 64);
}

u16 i8254_read_counter0()
{
    // A timer that nobody programmed reports a null count for ever; the
    // bound keeps that from hanging the boot, and its value still mixes in.
    u8 low = 0, high = 0;
    for (unsigned i = 0; i < I8254_READBACK_TRIES; i++) {
        port_io_table.outb(I8254_READBACK_COUNTER0, I8254_PORT_CONTROL);
        u8 status = port_io_table.inb(I8254_PORT_COUNTER0);
        low = port_io_table.inb(I8254_PORT_COUNTER0);
        high = port_io_table.inb(I8254_PORT_COUNTER0);
        if (!(status & I8254_STATUS_NULL_COUNT))
            break;
    }
    return (u16)(high << 8 | low);
}

u64 kaslr_get_random_long()
{
    u64 h = kaslr_hash_words(0, build_identification_text, sizeof(build_identification_text) / 8);
    if (active_boot_params)
        h = kaslr_hash_words(h, active_boot_params, sizeof(boot_params) / 8);

    bool use_timer = true;
    if (cpu_feature_present(FEATURE_RDRAND)) {
        for (unsigned i = 0; i < RDRAND_TRIES; i++) {
            u64 value;
            if (hw_rdrand64(&value)) {
                h ^= value;
                use_timer = false;
                break;
            }
        }
    }
    if (cpu_feature_present(FEATURE_TSC)) {
        h ^= hw_rdtsc();
        use_timer = false;
    }
    if (use_timer)
        h ^= i8254_read_counter0();

    return kaslr_mix(h);
}
