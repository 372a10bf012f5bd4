#include "decompressor/unpack.h"

#include <zlib.h>

#include "decompressor/console.h"
#include "decompressor/heap.h"
#include "decompressor/payload_format.h"
#include "decompressor/string.h"
#include "decompressor/unpack_messages.h"

namespace {

constexpr long REFILL_SIZE = 0x4000;

void report(unpack_error_fn error, const char* message)
{
    if (error)
        error(message);
}

// ELF and relocation faults leave a half-placed kernel: nothing may run
// after them.  The callback sees the message first, so the firmware path
// shows it too.
[[noreturn]] void fatal(unpack_error_fn error, const char* message)
{
    report(error, message);
    halt_with_message(message);
}

u32 load_u32(const u8* p)
{
    u32 v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

// ---- gzip stage ----------------------------------------------------------

// inflate's state comes from a workspace we hand it, cut by a cursor kept
// at the workspace's start.
struct workspace_cursor {
    u8* next;
    u8* end;
};

voidpf workspace_alloc(voidpf opaque, uInt items, uInt size)
{
    workspace_cursor* ws = (workspace_cursor*)opaque;
    u64 bytes = ((u64)items * size + 7) & ~(u64)7;
    if (bytes > (u64)(ws->end - ws->next))
        return Z_NULL;
    u8* p = ws->next;
    ws->next += bytes;
    return p;
}

void workspace_free(voidpf, voidpf) {}

// The gzip member header: ID, method, and an optional file name to skip.
// Returns the first byte of the deflate stream, or null.
const u8* skip_gzip_header(const kernel_payload* p, unpack_error_fn error)
{
    const u8* in = p->data;
    if (p->size <= 9 || in[0] != GZIP_ID1 || in[1] != GZIP_ID2 || in[2] != GZIP_CM_DEFLATE) {
        report(error, UNPACK_MSG_NOT_GZIP);
        return nullptr;
    }
    const u8* pos = in + GZIP_HEADER_SIZE;
    const u8* end = in + p->size;
    if (in[3] & GZIP_FLG_FNAME) {
        while (pos < end && *pos)
            pos++;
        if (pos == end) {
            report(error, UNPACK_MSG_HEADER);
            return nullptr;
        }
        pos++;
    }
    return pos;
}

// All input and all output go to inflate in one call that asks it to
// finish: zlib then never keeps a sliding window (it would allocate 32 KiB
// and copy the output's tail into it), because every back-reference lies in
// the output buffer it is writing.
bool run_inflate(const kernel_payload* p, u8* out, z_stream* strm, void* workspace, unpack_error_fn error)
{
    const u8* in = skip_gzip_header(p, error);
    if (!in)
        return false;

    workspace_cursor* ws = (workspace_cursor*)workspace;
    ws->next = (u8*)workspace + ((sizeof *ws + 7) & ~(size_t)7);
    ws->end = (u8*)workspace + UNPACK_WORKSPACE_SIZE;
    memset(strm, 0, sizeof *strm);
    strm->zalloc = workspace_alloc;
    strm->zfree = workspace_free;
    strm->opaque = ws;
    if (inflateInit2(strm, -MAX_WBITS) != Z_OK)
        return false;

    strm->next_in = (Bytef*)in;
    strm->avail_in = (uInt)(p->data + p->size - in);
    strm->next_out = out;
    strm->avail_out = p->unpacked_size;
    for (;;) {
        if (strm->avail_in == 0 && input_refill_none((u8*)p->data, REFILL_SIZE) < 0) {
            report(error, UNPACK_MSG_READ);
            return false;
        }
        int rc = inflate(strm, Z_FINISH);
        if (rc == Z_STREAM_END)
            break;
        // Out of input with room left: the refill decides.  A stream cut
        // short also shows as Z_MEM_ERROR: to be able to resume, zlib then
        // asks for the window it otherwise never needs, and the workspace
        // has no room for one.
        bool input_exhausted = strm->avail_in == 0 && strm->avail_out != 0;
        if ((rc == Z_OK || rc == Z_BUF_ERROR || rc == Z_MEM_ERROR) && input_exhausted)
            continue;
        report(error, UNPACK_MSG_INFLATE);
        return false;
    }
    // Anything but the exact size leaves a kernel that does not match the
    // sizes the image was built and placed for.
    if (strm->total_out != p->unpacked_size) {
        report(error, UNPACK_MSG_INFLATE);
        return false;
    }
    return true;
}

bool inflate_payload(const kernel_payload* p, u8* out, unpack_error_fn error)
{
    z_stream* strm = (z_stream*)heap_alloc(sizeof(z_stream));
    if (!strm) {
        report(error, UNPACK_MSG_NO_STREAM);
        return false;
    }
    void* workspace = heap_alloc(UNPACK_WORKSPACE_SIZE);
    if (!workspace) {
        report(error, UNPACK_MSG_NO_WORKSPACE);
        heap_free(strm);
        return false;
    }
    bool ok = run_inflate(p, out, strm, workspace, error);
    heap_free(workspace);
    heap_free(strm);
    return ok;
}

// ---- ELF stage -----------------------------------------------------------

// Moves every PT_LOAD to its place; returns the end of the highest one,
// which is where the relocation table's backward walk must stop.
u64 place_segments(const kernel_payload* p, u8* out, const elf64_header* eh, u64 needed, unpack_error_fn error)
{
    u64 unpacked = p->unpacked_size;
    if (eh->e_phoff > unpacked || (unpacked - eh->e_phoff) / ELF_PHDR_SIZE < eh->e_phnum)
        fatal(error, UNPACK_MSG_PHDRS_OUTSIDE);
    // The first move overwrites the headers: work from a copy.
    elf64_phdr* phdrs = (elf64_phdr*)heap_alloc((int)(eh->e_phnum * ELF_PHDR_SIZE));
    if (!phdrs)
        fatal(error, UNPACK_MSG_NO_PHDRS);
    memcpy(phdrs, out + eh->e_phoff, (size_t)eh->e_phnum * ELF_PHDR_SIZE);

    u64 highest_end = 0;
    for (unsigned i = 0; i < eh->e_phnum; i++) {
        const elf64_phdr* ph = &phdrs[i];
        if (ph->p_type != ELF_PT_LOAD)
            continue;
        if (ph->p_align & (KERNEL_SEGMENT_ALIGN - 1))
            fatal(error, UNPACK_MSG_ALIGN);
        if (ph->p_offset > unpacked || unpacked - ph->p_offset < ph->p_filesz)
            fatal(error, UNPACK_MSG_SEGMENT_OUTSIDE);
        u64 dest = ph->p_paddr - KERNEL_PHYS_START;
        if (ph->p_paddr < KERNEL_PHYS_START || dest > needed || needed - dest < ph->p_filesz)
            fatal(error, UNPACK_MSG_SEGMENT_OUTSIDE);
        memmove(out + dest, out + ph->p_offset, ph->p_filesz);
        if (dest + ph->p_filesz > highest_end)
            highest_end = dest + ph->p_filesz;
    }
    heap_free(phdrs);
    return highest_end;
}

// ---- relocation ----------------------------------------------------------

enum class reloc_kind { add32, sub32, add64 };

struct reloc_list {
    reloc_kind kind;
    const char* message;
};

// One list, walked from its last word down to its zero word.  `at` is the
// offset of the word to read; the walk never reads below `floor`.
void apply_list(const reloc_list& list, u8* out, u64* at, u64 floor, u64 bound, u64 needed, u64 delta,
                unpack_error_fn error)
{
    unsigned width = list.kind == reloc_kind::add64 ? 8 : 4;
    for (;;) {
        if (*at < floor)
            fatal(error, UNPACK_MSG_RELOC_TABLE);
        u32 entry = load_u32(out + *at);
        if (*at < floor + 4 && entry != 0)
            fatal(error, UNPACK_MSG_RELOC_TABLE);
        if (entry == 0)
            return;
        *at -= 4;
        // The entry is the low half of the field's link address in the top
        // 2 GiB; sign-extended and rebased it is the field's offset.
        u64 field = (u64)(s64)(s32)entry + KERNEL_RELOC_ENTRY_BIAS;
        if (field > bound || field > needed - width)
            fatal(error, list.message);
        u8* p = out + field;
        if (width == 8) {
            u64 v;
            __builtin_memcpy(&v, p, 8);
            v += delta;
            __builtin_memcpy(p, &v, 8);
        } else {
            u32 v = load_u32(p);
            v = list.kind == reloc_kind::add32 ? v + (u32)delta : v - (u32)delta;
            __builtin_memcpy(p, &v, 4);
        }
    }
}

void relocate(const kernel_payload* p, u8* out, u64 highest_end, u64 needed, u64 delta, unpack_error_fn error)
{
    // Filled at run time: a table of pointers in initialised data would
    // need run-time relocation in the image.
    reloc_list lists[3];
    lists[0] = {reloc_kind::add32, UNPACK_MSG_RELOC32};
    lists[1] = {reloc_kind::sub32, UNPACK_MSG_RELOC_INV32};
    lists[2] = {reloc_kind::add64, UNPACK_MSG_RELOC64};
    u64 at = p->unpacked_size - 4;
    for (unsigned i = 0; i < 3; i++) {
        apply_list(lists[i], out, &at, highest_end, p->reloc_bound, needed, delta, error);
        // Past the zero word that ended the list.
        if (i < 2) {
            if (at < highest_end + 4)
                fatal(error, UNPACK_MSG_RELOC_TABLE);
            at -= 4;
        }
    }
}

}  // namespace

int input_refill_none(u8*, long) { return -1; }

s64 unpack_payload(const kernel_payload* p, u64 output, u64 virt_addr, unpack_error_fn error)
{
    // The firmware path comes here without the driver's heap set-up.
    if (heap_start == 0)
        heap_setup();
    if (output == 0) {
        report(error, UNPACK_MSG_NO_OUTPUT);
        return -1;
    }
    u8* out = (u8*)(uintptr_t)output;
    if (!inflate_payload(p, out, error))
        return -1;

    elf64_header eh;
    if (p->unpacked_size < ELF_HEADER_SIZE)
        fatal(error, UNPACK_MSG_NOT_ELF);
    memcpy(&eh, out, sizeof eh);
    if (eh.e_ident[0] != 0x7f || eh.e_ident[1] != 'E' || eh.e_ident[2] != 'L' || eh.e_ident[3] != 'F')
        fatal(error, UNPACK_MSG_NOT_ELF);

    u64 needed = kernel_needed_size(p->unpacked_size, p->mem_size);
    u64 highest_end = place_segments(p, out, &eh, needed, error);
    if (eh.e_entry < KERNEL_PHYS_START || eh.e_entry - KERNEL_PHYS_START >= highest_end)
        fatal(error, UNPACK_MSG_ENTRY_OUTSIDE);
    s64 entry_offset = (s64)(eh.e_entry - KERNEL_PHYS_START);

    if (virt_addr != KERNEL_PHYS_START)
        relocate(p, out, highest_end, needed, virt_addr - KERNEL_PHYS_START, error);
    return entry_offset;
}
