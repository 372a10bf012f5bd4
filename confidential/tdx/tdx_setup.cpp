#include "confidential/tdx/tdx.h"

// What the set-up does outside a TDX guest: the plain port instructions
// stay.  Detection and the hypervisor-call port operations arrive with
// confidential-guest support.
void tdx_early_setup() {}
