// setup_data records the processor cannot address.  Before the console is up
// the identity map leaves them alone (the walk there stops short of them);
// once it is up, the boot stops with a message naming the record, since the
// kernel would fault on it with nothing on the screen.
#pragma once

#include "records/boot_params.h"

void setup_data_refuse_unreachable(const boot_params* bp);

// The first record of the list that does not lie below the processor's
// physical address limit, 0 when every record the walk reaches does.
u64 setup_data_first_unreachable(const boot_params* bp);
