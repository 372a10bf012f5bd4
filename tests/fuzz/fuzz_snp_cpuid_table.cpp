// The CC blob and the firmware's CPUID table are firmware input, and the
// hypervisor answers the fill-ins: any blob, any table, any answers.  An
// install either refuses or leaves a table of 1 to 64 entries; every CPUID
// answer then ends in 0, an XSAVE refusal or a termination, with no read
// outside the blob and the table.
#include <algorithm>
#include <cstring>
#include <vector>

#include "confidential/sev/cc_blob.h"
#include "confidential/sev/ghcb.h"
#include "confidential/sev/sev.h"
#include "tests/fuzz/hostile_platform.h"

namespace {

constexpr u64 BLOB = 0x10000, TABLE = 0x20000, RECORD = 0x30000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size)
{
    if (size < 1 + sizeof(cc_blob_sev_info) + 16)
        return 0;
    fake_hw_reset();
    auto& hw = fake_hw_state();
    hw.phys_identity = false;

    // A mode byte, the blob, then the table: as much of it as the input
    // holds, the rest zero, mapped whole as firmware maps it.
    u8 mode = data[0];
    std::vector<u8> blob(data + 1, data + 1 + sizeof(cc_blob_sev_info));
    const u8* table_bytes = data + 1 + sizeof(cc_blob_sev_info);
    size_t table_given = size - 1 - sizeof(cc_blob_sev_info);
    std::vector<u8> table(sizeof(snp_cpuid_table));
    std::memcpy(table.data(), table_bytes, std::min(table_given, table.size()));
    cc_setup_data record = {0, SETUP_DATA_CC_BLOB, 4, (u32)BLOB};

    // Most inputs get a blob and a table that pass the install's checks,
    // so that the CPUID answers below are what is searched.  One in eight
    // keeps the input's own magic, address, length and count, and may map
    // only the table bytes the input holds.
    cc_blob_sev_info* info = reinterpret_cast<cc_blob_sev_info*>(blob.data());
    if ((mode & 0x70) != 0x70) {
        info->magic = CC_BLOB_MAGIC;
        info->cpuid_phys = TABLE;
        info->cpuid_len = std::max<u32>(info->cpuid_len, 4096);
        u32 count;
        std::memcpy(&count, table.data(), 4);
        count = 1 + count % SNP_CPUID_COUNT_MAX;
        std::memcpy(table.data(), &count, 4);
    } else {
        if (mode & 0x80)
            table.resize(std::min(table_given, table.size()));
        // A list that ends before any record decides: a record of another
        // type that points back at itself.
        if (mode & 1)
            record = {RECORD, SETUP_DATA_CC_BLOB + 1, 4, (u32)BLOB};
    }
    hw.phys_windows.push_back({BLOB, blob.data(), blob.size()});
    hw.phys_windows.push_back({TABLE, table.data(), table.size()});
    hw.phys_windows.push_back({RECORD, (u8*)&record, sizeof record});

    hw.sev.hostility = (mode & 4) ? fake_hostility::random : fake_hostility::none;
    hw.hostile.bytes.assign(data, data + size);
    hw.cr4 = (mode & 8) ? (1ull << 18) | (1ull << 22) : 0;
    hw.xcr0 = fake_hostile_next();
    hw.msrs[0xda0] = fake_hostile_next();
    hw.msrs[SEV_STATUS_MSR] = (mode & 2) ? SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SNP : 0;

    std::memset(&firmware_cpuid_table, 0, sizeof firmware_cpuid_table);
    table_std_leaf_max = table_hyp_leaf_max = table_ext_leaf_max = 0;

    boot_params bp{};
    bp.hdr.setup_data = RECORD;
    bool found = false;
    bool halted = fake_hw_runs_to_halt([&] { found = snp_setup_from_boot_params(&bp); });
    if (halted)
        return 0;
    if (!found) {
        if (firmware_cpuid_table.count != 0 || bp.cc_blob_address != 0)
            invariant_broken("a table or blob without a blob found");
        return 0;
    }
    if (firmware_cpuid_table.count == 0 || firmware_cpuid_table.count > 64)
        invariant_broken("an unusable table was installed");
    if (bp.cc_blob_address != BLOB)
        invariant_broken("the blob's address was not handed on");

    for (int i = 0; i < 16; i++) {
        u64 r = fake_hostile_next();
        const snp_cpuid_fn& e = firmware_cpuid_table.fn[r % firmware_cpuid_table.count];
        cpuid_leaf leaf = {(r >> 8) & 1 ? e.eax_in : (u32)(r >> 16), (r >> 9) & 1 ? e.ecx_in : (u32)(r >> 48) % 4, 0,
                           0, 0, 0};
        int result = 0;
        if (fake_hw_runs_to_halt([&] { result = snp_cpuid(nullptr, nullptr, &leaf); }))
            return 0;
        if (result != 0 && result != CPUID_EINVAL)
            invariant_broken("unexpected result");
        if (result == CPUID_EINVAL && leaf.fn != 0xd)
            invariant_broken("a size refusal for another leaf");
    }
    return 0;
}
