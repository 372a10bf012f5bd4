/*
 * Wraps LocateHandle, AllocatePool, FreePool and HandleProtocol so callers get handle buffers in
 * either firmware width. The size query, allocation and fill are called in that order, then
 * efi_handle_at reads entries 8 or 4 bytes apart as handle_width says.
 */
#include "uefi_stub/handles.h"

#include "uefi_stub/firmware.h"
#include "uefi_stub/phys.h"

namespace {

u64 handle_width() { return efi_config_get()->is64 ? 8 : 4; }

}  // namespace

efi_status_t efi_locate_handle_size(const efi_guid_t* protocol, u64* size)
{
    *size = 0;
    // A null buffer turns the call into a size query; the size is preset to 0 so that a 4-byte
    // answer from 32-bit firmware reads whole.
    return efi_bs_call(efi_bs::LocateHandle, EFI_LOCATE_BY_PROTOCOL, efi_addr(protocol), 0, efi_addr(size), 0);
}

efi_status_t efi_handle_buffer_alloc(u64 size, efi_handle_buffer* out)
{
    *out = {};
    u64 address = 0;
    efi_status_t status = efi_bs_call(efi_bs::AllocatePool, EfiLoaderData, size, efi_addr(&address));
    if (efi_error(status))
        return status;
    out->address = address;
    out->bytes = size;
    return EFI_SUCCESS;
}

efi_status_t efi_handle_buffer_fill(const efi_guid_t* protocol, efi_handle_buffer* buf)
{
    u64 size = buf->bytes;
    efi_status_t status =
        efi_bs_call(efi_bs::LocateHandle, EFI_LOCATE_BY_PROTOCOL, efi_addr(protocol), 0, efi_addr(&size), buf->address);
    if (efi_error(status))
        return status;
    // 32-bit firmware writes only the low half of the size.
    if (!efi_config_get()->is64)
        size = (u32)size;
    // Example: 32 bytes allocated on 64-bit firmware with 40 reported gives 4 handles, never 5.
    buf->count = (size < buf->bytes ? size : buf->bytes) / handle_width();
    return EFI_SUCCESS;
}

void efi_handle_buffer_free(efi_handle_buffer* buf)
{
    if (buf->address)
        efi_bs_call(efi_bs::FreePool, buf->address);
    *buf = {};
}

u64 efi_handle_at(const efi_handle_buffer& buf, u64 i)
{
    u64 at = buf.address + i * handle_width();
    return efi_config_get()->is64 ? phys_read_u64(at) : phys_read_u32(at);
}

efi_status_t efi_handle_protocol(u64 handle, const efi_guid_t* protocol, u64* interface)
{
    *interface = 0;
    return efi_bs_call(efi_bs::HandleProtocol, handle, efi_addr(protocol), efi_addr(interface));
}
