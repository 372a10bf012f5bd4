// A small fake machine for the placement tests: physical memory in a few
// windows (nothing else is there, so a stray read fails instead of touching
// the host), boot_params inside that memory, and the decompressor console
// captured from the serial port.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "decompressor/console.h"
#include "decompressor/port_io.h"
#include "hw/fake/fake_hw.h"
#include "records/boot_params.h"

struct placement_machine {
    // The first MiB (BIOS data area, EBDA, BIOS ROM area) and 4 MiB of
    // "firmware" memory for tables, setup_data records and boot_params.
    static constexpr u64 LOW_BASE = 0;
    static constexpr u64 FW_BASE = 0x7f000000;
    static constexpr u64 BOOT_PARAMS = FW_BASE;
    static constexpr u64 CMDLINE = FW_BASE + 0x1000;
    static constexpr u16 SERIAL = 0x3f8;

    std::vector<u8> low = std::vector<u8>(1 << 20);
    std::vector<u8> fw = std::vector<u8>(4 << 20);
    std::string serial;

    placement_machine()
    {
        fake_hw_reset();
        auto& hw = fake_hw_state();
        hw.phys_identity = false;
        hw.phys_windows.push_back({LOW_BASE, low.data(), low.size()});
        hw.phys_windows.push_back({FW_BASE, fw.data(), fw.size()});
        port_io_use_defaults();
        serial_console_base = SERIAL;
        hw.port_in = [](u16 port, unsigned) -> u32 { return port == SERIAL + 5 ? 0x20 : 0xff; };
        hw.port_out = [this](u16 port, unsigned, u32 value) {
            if (port == SERIAL)
                serial.push_back((char)value);
        };
    }
    ~placement_machine()
    {
        serial_console_base = 0;
        fake_hw_reset();
    }

    u8* at(u64 phys)
    {
        if (phys >= FW_BASE)
            return fw.data() + (phys - FW_BASE);
        return low.data() + (phys - LOW_BASE);
    }
    void put(u64 phys, const void* data, size_t len) { std::memcpy(at(phys), data, len); }
    template <typename T>
    void put_value(u64 phys, const T& value) { put(phys, &value, sizeof value); }

    boot_params* bp() { return reinterpret_cast<boot_params*>(at(BOOT_PARAMS)); }

    void set_cmdline(const char* text)
    {
        std::strcpy(reinterpret_cast<char*>(at(CMDLINE)), text);
        bp()->hdr.cmd_line_ptr = (u32)CMDLINE;
        bp()->ext_cmd_line_ptr = (u32)(CMDLINE >> 32);
    }

    // Appends a setup_data record of `len` data bytes at phys to the list.
    void add_setup_data(u64 phys, u32 type, const void* data, u32 len)
    {
        setup_data hdr{0, type, len};
        put(phys, &hdr, sizeof hdr);
        if (len)
            put(phys + sizeof hdr, data, len);
        // The list's links, followed by address: the records are packed.
        u8* link = reinterpret_cast<u8*>(bp()) + offsetof(boot_params, hdr) + offsetof(setup_header, setup_data);
        for (u64 next; std::memcpy(&next, link, 8), next != 0;)
            link = at(next) + offsetof(setup_data, next);
        std::memcpy(link, &phys, 8);
    }

    // What a warning or a fatal stop of the decompressor prints.
    static std::string warning(const std::string& message)
    {
        std::string text = "\n\n" + message + "\n\n", out;
        for (char c : text)
            out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    }
    static std::string fatal(const std::string& message) { return warning(message) + " -- System halted"; }
};
