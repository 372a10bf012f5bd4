#include "placement/memory_options.h"

#include "decompressor/args.h"
#include "decompressor/console.h"
#include "decompressor/heap.h"
#include "decompressor/number.h"
#include "decompressor/string.h"
#include "placement/kaslr_state.h"

char* tmp_cmdline;
u64 kaslr_heap_next;
u32 kaslr_heap_live_count;

namespace {

// Works like heap_alloc with its own cursor and count, so the scan never
// disturbs the unpacker's use of the same memory.
void* kaslr_heap_alloc(u64 size)
{
    u64 p = kaslr_heap_next ? kaslr_heap_next : heap_start;
    p = (p + 7) & ~(u64)7;
    u64 end = p + size;
    kaslr_heap_next = end;
    if (p == 0 || end < p || (heap_limit != 0 && end >= heap_limit))
        return nullptr;
    kaslr_heap_live_count++;
    return (void*)(uintptr_t)p;
}

void kaslr_heap_free()
{
    if (--kaslr_heap_live_count == 0)
        kaslr_heap_next = heap_start;
}

// One "memmap" value: a comma-separated list of size, size#start,
// size$start, size!start, size@start or "exactmap".
void memmap_option(char* str)
{
    while (str) {
        char* next = strchr(str, ',');
        if (next)
            *next++ = '\0';

        if (strncmp(str, "exactmap", 8) == 0)
            return;
        char* p;
        u64 size = memparse(str, &p);
        if (p == str)
            return;

        bool reserved = false;
        if (*p == '#' || *p == '$' || *p == '!') {
            u64 start = memparse(p + 1, &p);
            if (start != 0) {
                avoid_regions[AVOID_MEMMAP_BEGIN + memmap_region_count] = {start, size};
                memmap_region_count++;
                reserved = true;
            }
        } else if (*p == '@') {
            reserved = true;  // usable memory at an address: nothing to keep clear
        }
        // A size alone (or with start 0) limits the memory, the last one
        // winning even over a lower one.
        if (!reserved && size != 0)
            memory_limit = size;

        if (!next)
            return;
        if (memmap_region_count >= MEMMAP_OPTION_REGIONS) {
            memmap_overflow = true;
            return;
        }
        str = next;
    }
}

void hugepages_option(const char* param, const char* val)
{
    if (!val)
        return;
    if (strcmp(param, "hugepagesz") == 0) {
        if (memparse(val, nullptr) == KASLR_GB_PAGE) {
            if (gb_page_size_set)
                print_warning(KASLR_REPEATED_GB_PAGES_MESSAGE);
            gb_page_size_set = true;
        } else {
            gb_page_size_set = false;
        }
    } else if (strcmp(param, "hugepages") == 0 && gb_page_size_set) {
        gb_pages_wanted = simple_strtoull(val, nullptr, 0);
    }
}

// False when the value ends the whole scan (a size of 0).
bool mem_option(const char* val)
{
    if (!val || strcmp(val, "nopentium") == 0)
        return true;
    u64 size = memparse(val, nullptr);
    if (size == 0)
        return false;
    memory_limit = size;
    return true;
}

void scan_words(char* args)
{
    args = skip_spaces(args);
    while (*args) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        if (!val && strcmp(param, "--") == 0) {
            print_warning(KASLR_ONLY_DASHES_MESSAGE);
            return;
        }
        if (strcmp(param, "memmap") == 0) {
            if (val && memmap_region_count < MEMMAP_OPTION_REGIONS)
                memmap_option(val);
        } else if (strstr(param, "hugepages")) {
            hugepages_option(param, val);
        } else if (strcmp(param, "mem") == 0) {
            if (!mem_option(val))
                return;
        }
    }
}

}  // namespace

void kaslr_scan_memory_options(const char* cmdline, u64 len)
{
    // The copy's size is an int-sized heap request; a longer line cannot be
    // copied at all (and must not be cut to a size that wraps).
    if (len >= KASLR_CMDLINE_MAX)
        halt_with_message(KASLR_TMP_CMDLINE_MESSAGE);
    tmp_cmdline = static_cast<char*>(kaslr_heap_alloc(len + 1));
    if (!tmp_cmdline)
        halt_with_message(KASLR_TMP_CMDLINE_MESSAGE);
    memcpy(tmp_cmdline, cmdline, len);
    tmp_cmdline[len] = '\0';

    scan_words(tmp_cmdline);

    kaslr_heap_free();
}
