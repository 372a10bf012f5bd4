// Small models of the PC devices the console talks to, on top of the fake
// port bus: a 16550 UART and the CRT controller's cursor registers.  Every
// access still lands in fake_hw_state().port_log, so tests can compare the
// exact register sequence as well as the device state.
#pragma once

#include <string>

#include "hw/fake/fake_hw.h"

struct fake_uart {
    u16 base;
    u8 lcr = 0, ier = 0, fcr = 0, mcr = 0;
    u8 dll = 0, dlm = 0;
    bool ready = true;  // transmit holding register empty
    std::string sent;

    bool owns(u16 port) const { return port >= base && port < base + 8; }
    bool latch_open() const { return lcr & 0x80; }
    unsigned divisor() const { return dlm * 256u + dll; }

    u8 in(u16 port) const
    {
        switch (port - base) {
        case 0: return latch_open() ? dll : 0;
        case 1: return latch_open() ? dlm : ier;
        case 3: return lcr;
        case 4: return mcr;
        case 5: return ready ? 0x60 : 0x00;
        default: return 0;
        }
    }

    void out(u16 port, u8 v)
    {
        switch (port - base) {
        case 0: latch_open() ? (void)(dll = v) : (void)(sent += (char)v); break;
        case 1: latch_open() ? (void)(dlm = v) : (void)(ier = v); break;
        case 2: fcr = v; break;
        case 3: lcr = v; break;
        case 4: mcr = v; break;
        default: break;
        }
    }
};

struct fake_crtc {
    u16 index_port = 0x3d4;
    u8 index = 0;
    u8 regs[256] = {};
    unsigned cursor() const { return regs[0x0e] * 256u + regs[0x0f]; }
};

// Attaches up to two UARTs and a CRTC to the fake port bus.  Unclaimed
// ports read as 0xff, as on an empty bus.
struct fake_pc {
    fake_uart com1{0x3f8};
    fake_uart com2{0x2f8};
    fake_crtc crtc;
    fake_uart* extra = nullptr;  // a UART at some other base

    fake_uart* uart_at(u16 port)
    {
        for (fake_uart* u : {&com1, &com2, extra})
            if (u && u->owns(port))
                return u;
        return nullptr;
    }

    void attach()
    {
        fake_hw_state().port_in = [this](u16 port, unsigned) -> u32 {
            if (fake_uart* u = uart_at(port))
                return u->in(port);
            if (port == crtc.index_port + 1)
                return crtc.regs[crtc.index];
            return 0xff;
        };
        fake_hw_state().port_out = [this](u16 port, unsigned, u32 v) {
            if (fake_uart* u = uart_at(port))
                u->out(port, (u8)v);
            else if (port == crtc.index_port)
                crtc.index = (u8)v;
            else if (port == crtc.index_port + 1)
                crtc.regs[crtc.index] = (u8)v;
        };
    }
};
