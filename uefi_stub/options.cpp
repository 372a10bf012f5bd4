#include "uefi_stub/options.h"

#include "decompressor/string.h"
#include "uefi_stub/phys.h"

// These keep their values across the clearing of the bss that the main
// sequence does; only no5lvl lives in the bss.
__attribute__((section(".data"))) u32 opt_nokaslr = 0;
__attribute__((section(".data"))) u32 opt_quiet = 0;
u8 opt_no5lvl;
__attribute__((section(".data"))) u8 opt_nosoftreserve = 0;
u64 file_read_chunk_size = FILE_READ_CHUNK_DEFAULT;

namespace {

// Only the first occurrence of the word is looked at, and it counts when it
// starts the line or follows a space; what follows it is not examined.
bool word_present(const char* line, const char* word)
{
    const char* p = strstr(line, word);
    return p && (p == line || p[-1] == ' ');
}

}  // namespace

efi_status_t efi_scan_options(u64 cmdline)
{
    if (!cmdline)
        return EFI_SUCCESS;
    const char* line = phys_at<const char>(cmdline, 1);

    if (word_present(line, "nokaslr"))
        opt_nokaslr = 1;
    if (word_present(line, "quiet"))
        opt_quiet = 1;
    if (word_present(line, "no5lvl"))
        opt_no5lvl = 1;

    const char* p = strstr(line, "efi=");
    if (!p)
        return EFI_SUCCESS;
    p += 4;
    while (*p && *p != ' ') {
        if (strncmp(p, "nochunk", 7) == 0) {
            file_read_chunk_size = ~0ull;
            p += 7;
        }
        if (strncmp(p, "nosoftreserve", 13) == 0) {
            opt_nosoftreserve = 1;
            p += 13;
        }
        while (*p && *p != ' ' && *p != ',')
            p++;
        if (*p == ',')
            p++;
    }
    return EFI_SUCCESS;
}

u32 nokaslr_requested() { return opt_nokaslr; }
u32 quiet_requested() { return opt_quiet; }
void nokaslr_set(u32 value) { opt_nokaslr = value; }
u32 soft_reserve_on() { return opt_nosoftreserve ? 0 : 1; }
