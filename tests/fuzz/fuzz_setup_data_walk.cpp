// The setup_data list is loader input: any bytes, any pointers.  The walk
// must end, and must never hand the visitor a record it cannot read whole.
#include <cstring>
#include <vector>

#include "hw/fake/fake_hw.h"
#include "records/setup_data_walk.h"

namespace {
constexpr u64 BASE = 0x100000;

bool touch_record(void* ctx, u64, const setup_data* rec)
{
    // Reading every byte lets ASan prove the record lies inside memory.
    auto* sum = static_cast<unsigned*>(ctx);
    for (u32 i = 0; i < rec->len; i++)
        *sum += rec->data[i];
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size)
{
    if (size < 2)
        return 0;
    // First two bytes: head offset into the memory image; the rest is memory.
    u64 head = BASE + (data[0] | (data[1] << 8));
    std::vector<u8> mem(data + 2, data + size);

    fake_hw_reset();
    fake_hw_state().phys_identity = false;
    fake_hw_state().phys_windows.push_back({BASE, mem.data(), mem.size()});
    unsigned sum = 0;
    setup_data_walk(head, touch_record, &sum);
    return 0;
}
