/*
 * Fills a record_options from loader options, then overlays it on boot_params once the loader has
 * filled that from the firmware. apply_record_option matches the name, reads numbers through the
 * caller's parser and reports bad values through the caller's failure hook. apply_record_options
 * writes the table first, so an explicit e820_entries overrides the count the table set.
 */
#include "tests/loader/record_options.h"

#include "decompressor/string.h"

namespace {

// Lengths must match too, so "e820" does not match the name "e820_entries".
bool name_is(const char* w, const char* eq, const char* text)
{
    size_t n = strlen(text);
    return (size_t)(eq - w) == n && memcmp(w, text, n) == 0;
}

const char* find(const char* s, const char* end, char c)
{
    while (s < end && *s != c)
        s++;
    return s;
}

void parse_e820(record_options* r, const char* v, const char* end, number_parser number, failure fail)
{
    r->have_e820 = true;
    while (v < end) {
        const char* comma = find(v, end, ',');
        const char* c1 = find(v, comma, ':');
        // Without a first colon, c2 becomes comma and the check below reports the malformed entry.
        const char* c2 = c1 < comma ? find(c1 + 1, comma, ':') : comma;
        if (c2 >= comma)
            fail("e820 entries are ADDR:SIZE:TYPE");
        if (r->e820_count == E820_TABLE_CAPACITY)
            fail("more e820 entries than the table holds");
        u64 type = number(c2 + 1, comma);
        if (type > 0xffffffffull)
            fail("an e820 type is 32 bits");
        r->e820[r->e820_count++] = {number(v, c1), number(c1 + 1, c2), (u32)type};
        // The final entry has no trailing comma, so v jumps to end and the loop stops.
        v = comma < end ? comma + 1 : end;
    }
}

}  // namespace

bool apply_record_option(record_options* r, const char* w, const char* eq, const char* end, number_parser number,
                         failure fail)
{
    const char* v = eq + 1;
    if (name_is(w, eq, "e820")) {
        parse_e820(r, v, end, number, fail);
    } else if (name_is(w, eq, "e820_entries")) {
        u64 n = number(v, end);
        if (n > 255)
            fail("e820_entries is one byte");
        r->have_e820_entries = true;
        r->e820_entries = (u8)n;
    } else if (name_is(w, eq, "kaslr_flag")) {
        if (name_is(v, end, "on"))
            r->kaslr_flag = true;
        else if (name_is(v, end, "off"))
            r->kaslr_flag = false;
        else
            fail("kaslr_flag must be on or off");
    } else {
        return false;
    }
    return true;
}

void apply_record_options(boot_params* bp, const record_options& r)
{
    if (r.have_e820) {
        // Zeroing first leaves no firmware entries past the new count.
        memset(bp->e820_table, 0, sizeof bp->e820_table);
        memcpy(bp->e820_table, r.e820, r.e820_count * sizeof r.e820[0]);
        bp->e820_entries = (u8)r.e820_count;
    }
    if (r.have_e820_entries)
        bp->e820_entries = r.e820_entries;
    // "off" only leaves the flag alone; it never clears a flag already set.
    if (r.kaslr_flag)
        bp->hdr.loadflags |= LOADFLAG_KASLR;
}
