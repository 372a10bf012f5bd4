// Weak stand-ins for steps whose real code lives elsewhere and joins the
// setup later: the real definition wins the link, then this one goes.
#include "image/setup/setup.h"

// No disk information, and the video mode the BIOS left.
__attribute__((weak)) void probe_edd() {}
__attribute__((weak)) void select_video_mode() {}
