// Intel TDX guests: port I/O has to go through the hypervisor.
#pragma once

// Points port_io_table at hypervisor calls inside a TDX guest; changes
// nothing elsewhere.
extern "C" void tdx_early_setup();
