// The command line is loader input.  Whatever "earlyprintk" and "console"
// hold, the early console may touch only the eight registers of the one
// UART it makes the serial console, and none at all when it chooses none.
#include <cstdlib>
#include <string>

#include "decompressor/active_boot_params.h"
#include "decompressor/console.h"
#include "decompressor/early_console.h"
#include "decompressor/port_io.h"
#include "hw/fake/fake_hw.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size)
{
    if (size < 2)
        return 0;
    // First byte: what the UART answers on reads (the rate probe reads the
    // divisor back); second: which option the rest feeds.
    static const char* const prefixes[] = {"earlyprintk=", "console=", "console=uart8250,io,",
                                           "console=uart,io,", "earlyprintk=serial,", ""};
    u8 answer = data[0];
    std::string line = prefixes[data[1] % 6];
    line.append(reinterpret_cast<const char*>(data + 2), size - 2);

    fake_hw_reset();
    fake_hw_state().port_in = [answer](u16, unsigned) -> u32 { return answer; };
    port_io_use_defaults();
    static boot_params bp;
    bp = {};
    u64 a = (u64)(uintptr_t)line.c_str();
    bp.hdr.cmd_line_ptr = (u32)a;
    bp.ext_cmd_line_ptr = (u32)(a >> 32);
    active_boot_params = &bp;
    serial_console_base = 0;

    early_console_init();

    u32 base = serial_console_base;
    if (base > 0xfff8)
        std::abort();
    for (const auto& access : fake_hw_state().port_log) {
        if (base == 0 || access.port < base || access.port > base + 7)
            std::abort();
    }
    return 0;
}
