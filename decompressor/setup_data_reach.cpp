/*
 * Finds the first setup_data record beyond the physical address limit and halts naming it.
 */
#include "decompressor/setup_data_reach.h"

#include "decompressor/address_width.h"
#include "records/setup_data_walk.h"

namespace {

// Keeps the last link read, so when the walk stops out of reach this holds the unreachable
// record's address.
bool remember_next(void* ctx, u64, const setup_data* record)
{
    *static_cast<u64*>(ctx) = record->next;
    return true;
}

}  // namespace

u64 setup_data_first_unreachable(const boot_params* bp)
{
    u64 stopped_at = bp->hdr.setup_data;
    if (setup_data_walk(bp->hdr.setup_data, remember_next, &stopped_at, physical_address_limit()) !=
        setup_data_walk_end::out_of_reach)
        return 0;
    return stopped_at;
}

void setup_data_refuse_unreachable(const boot_params* bp)
{
    if (u64 record = setup_data_first_unreachable(bp))
        beyond_address_width_stop("setup_data record", record);
}
