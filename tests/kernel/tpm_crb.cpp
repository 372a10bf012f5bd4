// Reads PCRs from the TPM through its command-response buffer interface,
// locality 0 at its fixed address: what the TPM itself says, to hold the
// event log that firmware handed over against.
#include "tests/kernel/kernel.h"

namespace {

constexpr u64 CRB_BASE = 0xfed40000;
// Locality 0 registers.
constexpr u64 LOC_CTRL = 0x08, LOC_STS = 0x0c;
constexpr u64 CTRL_REQ = 0x40, CTRL_STS = 0x44, CTRL_START = 0x4c;
constexpr u64 CTRL_CMD_SIZE = 0x58, CTRL_CMD_LADDR = 0x5c, CTRL_CMD_HADDR = 0x60;
constexpr u64 CTRL_RSP_SIZE = 0x64, CTRL_RSP_ADDR = 0x68;
constexpr u32 LOC_CTRL_REQUEST_ACCESS = 1, LOC_STS_GRANTED = 1;
constexpr u32 CTRL_REQ_CMD_READY = 1, CTRL_STS_ERROR = 1, CTRL_START_INVOKE = 1;
// A TPM answers in well under this many polls, even emulated.
constexpr unsigned POLLS = 50000000;

u32 reg_read(u64 off) { return *(volatile const u32*)(uintptr_t)(CRB_BASE + off); }
void reg_write(u64 off, u32 v) { *(volatile u32*)(uintptr_t)(CRB_BASE + off) = v; }

bool wait_for(u64 off, u32 mask, u32 value)
{
    for (unsigned i = 0; i < POLLS; i++) {
        if ((reg_read(off) & mask) == value)
            return true;
        asm volatile("pause");
    }
    return false;
}

u32 be32(const volatile u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
u16 be16(const volatile u8* p) { return (u16)(p[0] << 8 | p[1]); }

}  // namespace

bool tpm_crb_pcr_read_sha256(unsigned pcr, u8 digest[32])
{
    if (pcr >= 24)
        return false;
    reg_write(LOC_CTRL, LOC_CTRL_REQUEST_ACCESS);
    if (!wait_for(LOC_STS, LOC_STS_GRANTED, LOC_STS_GRANTED))
        return false;
    reg_write(CTRL_REQ, CTRL_REQ_CMD_READY);
    if (!wait_for(CTRL_REQ, CTRL_REQ_CMD_READY, 0))
        return false;

    u64 cmd_addr = reg_read(CTRL_CMD_LADDR) | (u64)reg_read(CTRL_CMD_HADDR) << 32;
    u64 rsp_addr = *(volatile const u64*)(uintptr_t)(CRB_BASE + CTRL_RSP_ADDR);
    u32 cmd_size = reg_read(CTRL_CMD_SIZE), rsp_size = reg_read(CTRL_RSP_SIZE);
    if (cmd_size < 20 || rsp_size < 62)
        return false;

    // TPM2_PCR_Read of one SHA-256 PCR (big-endian, no sessions).
    const u8 command[20] = {0x80, 0x01, 0, 0, 0, 20, 0, 0, 0x01, 0x7e, 0, 0, 0, 1, 0x00, 0x0b, 3,
                            (u8)(pcr < 8 ? 1 << pcr : 0), (u8)(pcr >= 8 && pcr < 16 ? 1 << (pcr - 8) : 0),
                            (u8)(pcr >= 16 ? 1 << (pcr - 16) : 0)};
    volatile u8* cmd = (volatile u8*)(uintptr_t)cmd_addr;
    for (unsigned i = 0; i < sizeof command; i++)
        cmd[i] = command[i];
    reg_write(CTRL_START, CTRL_START_INVOKE);
    if (!wait_for(CTRL_START, CTRL_START_INVOKE, 0) || (reg_read(CTRL_STS) & CTRL_STS_ERROR))
        return false;

    // Header, update counter, the selection (one SHA-256 entry), then one
    // 32-byte digest.
    const volatile u8* rsp = (const volatile u8*)(uintptr_t)rsp_addr;
    if (be16(rsp) != 0x8001 || be32(rsp + 6) != 0 || be32(rsp + 14) != 1 || be16(rsp + 18) != 0x000b ||
        be32(rsp + 24) != 1 || be16(rsp + 28) != 32)
        return false;
    for (unsigned i = 0; i < 32; i++)
        digest[i] = rsp[30 + i];
    return true;
}
