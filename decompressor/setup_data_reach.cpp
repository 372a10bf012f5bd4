#include "decompressor/setup_data_reach.h"

#include "decompressor/address_width.h"
#include "decompressor/console.h"
#include "records/setup_data_walk.h"

namespace {

bool remember_next(void* ctx, u64, const setup_data* record)
{
    *static_cast<u64*>(ctx) = record->next;
    return true;
}

}  // namespace

void setup_data_refuse_unreachable(const boot_params* bp)
{
    u64 stopped_at = bp->hdr.setup_data;
    if (setup_data_walk(bp->hdr.setup_data, remember_next, &stopped_at, physical_address_limit()) !=
        setup_data_walk_end::out_of_reach)
        return;
    console_write("setup_data record at 0x");
    console_write_hex(stopped_at);
    console_write(" lies beyond the processor's physical address width\n");
    halt_with_message("Stopping.\n");
}
