// What the setup's formatter sent to the console, for tests.  In the guests
// the shared cases define the console's puts themselves; the host tests
// read what the setup's console handed the fake BIOS's teletype.
#pragma once

void format_capture_begin();
const char* format_capture_text();
