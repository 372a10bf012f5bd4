// Weak stand-ins for steps whose real code lives elsewhere and joins the
// setup later: the real definition wins the link, then this one goes.
#include "decompressor/cpu_features.h"
#include "image/setup/setup.h"

__attribute__((weak)) u32 serial_console_base;

__attribute__((weak)) void early_console_init() {}

// Records the processor's level (the IST query reads it) and refuses nothing.
__attribute__((weak)) int check_cpu_support()
{
    read_cpu_features();
    return 0;
}

// No disk information, and the video mode the BIOS left.
__attribute__((weak)) void probe_edd() {}
__attribute__((weak)) void select_video_mode() {}
