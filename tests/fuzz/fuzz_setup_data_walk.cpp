// The setup_data list is loader input: any bytes, any pointers.  The walk
// must end, must never hand the visitor a record it cannot read whole, and
// never one that does not end below the caller's address limit.
#include <cstring>
#include <vector>

#include "hw/fake/fake_hw.h"
#include "records/setup_data_walk.h"

namespace {
constexpr u64 BASE = 0x100000;

struct walk_state {
    u64 limit;
    unsigned sum;
};

bool touch_record(void* ctx, u64 addr, const setup_data* rec)
{
    auto* w = static_cast<walk_state*>(ctx);
    if (addr + sizeof(setup_data) + rec->len > w->limit)
        __builtin_trap();
    // Reading every byte lets ASan prove the record lies inside memory.
    for (u32 i = 0; i < rec->len; i++)
        w->sum += rec->data[i];
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size)
{
    if (size < 4)
        return 0;
    // First two bytes: head offset into the memory image; the next two: the
    // address limit as an offset from the memory's base (0xffff: none); the
    // rest is memory.
    u64 head = BASE + (data[0] | (data[1] << 8));
    unsigned limit_offset = data[2] | (data[3] << 8);
    u64 limit = limit_offset == 0xffff ? ~(u64)0 : BASE + limit_offset;
    std::vector<u8> mem(data + 4, data + size);

    fake_hw_reset();
    fake_hw_state().phys_identity = false;
    fake_hw_state().phys_windows.push_back({BASE, mem.data(), mem.size()});
    walk_state w = {limit, 0};
    setup_data_walk(head, touch_record, &w, limit);
    return 0;
}
