// The boot_params in use by this stage.  Set once the stage knows where the
// loader (or the firmware stub) put the block; read by everything after.
#pragma once

#include "records/boot_params.h"

extern boot_params* active_boot_params;
