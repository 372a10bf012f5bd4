#include "records/setup_data_walk.h"

#include "hw/hw.h"

setup_data_walk_end setup_data_walk(u64 head, setup_data_visitor visit, void* ctx, u64 address_limit)
{
    // Brent's cycle detection: remember one address and compare every later
    // one against it, moving the mark at powers of two.  Any cycle is found
    // within a few times its length, well inside the record limit for every
    // cycle that short, and the limit catches the rest.
    u64 mark = 0;
    u32 power = 1, since_mark = 0;

    u64 addr = head;
    for (u32 n = 0; addr != 0; n++) {
        if (n == SETUP_DATA_MAX_RECORDS)
            return setup_data_walk_end::too_many;
        if (addr == mark)
            return setup_data_walk_end::cycle;
        if (++since_mark == power) {
            mark = addr;
            power *= 2;
            since_mark = 0;
        }

        if (addr > ~(u64)0 - sizeof(setup_data))
            return setup_data_walk_end::bad_record;
        if (addr + sizeof(setup_data) > address_limit)
            return setup_data_walk_end::out_of_reach;
        auto* rec = static_cast<const setup_data*>(hw_phys_ptr(addr, sizeof(setup_data)));
        if (!rec)
            return setup_data_walk_end::bad_record;
        u32 len = rec->len;
        if (len > SETUP_DATA_MAX_LEN || addr + sizeof(setup_data) > ~(u64)0 - len)
            return setup_data_walk_end::bad_record;
        if (addr + sizeof(setup_data) + len > address_limit)
            return setup_data_walk_end::out_of_reach;
        if (!hw_phys_ptr(addr, sizeof(setup_data) + (u64)len))
            return setup_data_walk_end::bad_record;

        u64 next = rec->next;
        if (!visit(ctx, addr, rec))
            return setup_data_walk_end::stopped;
        addr = next;
    }
    return setup_data_walk_end::end_of_list;
}

namespace {

bool remember_record(void* ctx, u64 addr, const setup_data*)
{
    *static_cast<u64*>(ctx) = addr;
    return true;
}

}  // namespace

bool setup_data_find_last(u64 head, u64* last)
{
    *last = 0;
    return setup_data_walk(head, remember_record, last) == setup_data_walk_end::end_of_list;
}
