// The number parsers against a plain reference model: digits looked up in a
// string, base prefixes spelt out, overflow found with 128-bit arithmetic.
// The integer-list routine writes into an array exactly as long as it says,
// so ASan reports any write past it.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decompressor/number.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

int ref_digit(unsigned char c)
{
    const char* digits = "0123456789abcdef";
    if (c >= 'A' && c <= 'Z')
        c = (unsigned char)(c + 32);
    for (int i = 0; i < 16; i++)
        if (digits[i] == (char)c)
            return i;
    return -1;
}

struct ref_number {
    u64 value;
    size_t end;
    unsigned digits;
    bool overflow;
};

ref_number ref_parse(const char* s, unsigned base)
{
    size_t i = 0;
    if (base == 0) {
        if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && ref_digit((unsigned char)s[2]) >= 0) {
            base = 16;
            i = 2;
        } else {
            base = s[0] == '0' ? 8 : 10;
        }
    } else if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        i = 2;
    }
    ref_number r{0, i, 0, false};
    for (int d; (d = ref_digit((unsigned char)s[r.end])) >= 0 && (unsigned)d < base; r.end++, r.digits++) {
        unsigned __int128 wide = (unsigned __int128)r.value * base + (unsigned)d;
        if (wide >> 64)
            r.overflow = true;
        r.value = (u64)wide;
    }
    return r;
}

const unsigned BASES[] = {0, 0, 0, 10, 16, 8, 2, 1, 3, 12, 17, 36, 256, 0x10000, 0x80000000u, 0xffffffffu};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size)
{
    if (size < 2)
        return 0;
    const unsigned base = BASES[data[0] & 15];
    const int nints = data[1] % 12;  // 0 counts only
    // The text, terminated, in a buffer of its exact size.
    std::vector<char> text(data + 2, data + size);
    text.push_back(0);
    const char* s = text.data();

    ref_number ref = ref_parse(s, base);
    char* end = nullptr;
    check(simple_strtoull(s, &end, base) == ref.value && end == s + ref.end);

    // simple_strtol: a leading "-" negates, modulo 2^64.
    ref_number mag = s[0] == '-' ? ref_parse(s + 1, base) : ref;
    u64 want = s[0] == '-' ? 0 - mag.value : mag.value;
    check((u64)simple_strtol(s, &end, base) == want && end == s + (s[0] == '-' ? 1 : 0) + mag.end);

    // kstrtoull: one optional "+", the number, one optional line feed.
    {
        size_t lead = s[0] == '+' ? 1 : 0;
        ref_number k = ref_parse(s + lead, base);
        size_t after = lead + k.end;
        if (s[after] == '\n')
            after++;
        int want_rc = k.overflow ? NUMBER_ERANGE : (k.digits == 0 || s[after]) ? NUMBER_EINVAL : 0;
        u64 v = 0x1234;
        int rc = kstrtoull(s, base, &v);
        check(rc == want_rc && v == (rc == 0 ? k.value : 0x1234));
    }

    // Cross-check with the C library where the rules agree: decimal digits
    // from the first byte, no overflow.
    if (base == 10 && s[0] >= '0' && s[0] <= '9' && !ref.overflow) {
        char* cend;
        check(std::strtoull(s, &cend, 10) == ref.value && cend == s + ref.end);
    }

    // parse_decimal: leading decimal digits modulo 2^32.
    {
        u32 v = 0;
        for (const char* p = s; *p >= '0' && *p <= '9'; p++)
            v = v * 10 + (u32)(*p - '0');
        check(parse_decimal(s) == v);
    }

    // memparse: base 0 and an optional suffix letter.
    {
        ref_number m = ref_parse(s, 0);
        const char* suffixes = "kmgtpe";
        u64 v = m.value;
        size_t e = m.end;
        char c = s[e];
        if (c >= 'A' && c <= 'Z')
            c = (char)(c + 32);
        const char* hit = c ? std::strchr(suffixes, c) : nullptr;
        if (hit) {
            v <<= 10 * (unsigned)(hit - suffixes + 1);
            e++;
        }
        check(memparse(s, &end) == v && end == s + e);
    }

    // get_option: sign, low 32 bits, and what follows.
    {
        char* cur = const_cast<char*>(s);
        int v = 0x5a5a;
        int rc = get_option(&cur, &v);
        if (!*s) {
            check(rc == 0 && v == 0x5a5a && cur == s);
        } else {
            bool neg = s[0] == '-';
            ref_number g = ref_parse(s + neg, 0);
            u32 low = (u32)g.value;
            check(v == (int)(neg ? 0u - low : low));
            const char* after = s + neg + g.end;
            int want_rc = g.digits == 0 ? 0 : *after == ',' ? 2 : *after == '-' ? 3 : 1;
            check(rc == want_rc && cur == after + (want_rc == 2 ? 1 : 0));
        }
    }

    // get_options: never past the array, the count never beyond it, and
    // the cursor inside the text.
    {
        std::vector<int> ints(nints == 0 ? 1 : nints, 0x77);
        char* e = get_options(s, nints, ints.data());
        check(e >= s && e <= s + text.size() - 1);
        check(ints[0] >= 0 && (nints == 0 || ints[0] <= nints - 1));
    }
    return 0;
}
