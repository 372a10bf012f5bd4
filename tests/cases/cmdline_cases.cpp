// Command-line scanner cases, run on the host (flat and through a real-mode
// segment window), in the 64-bit guest and in the 16-bit guest.  Every line
// is scanned from three starting offsets inside its 16-byte paragraph, since
// the window is built from the address's paragraph.
#include "decompressor/cmdline_window.h"
#include "tests/cases/case_sink.h"
#include "tests/cases/cmdline_line.h"

// The 16-byte alignment puts the buffer's start on a paragraph boundary, so the offsets in LEADS
// place a line at the first, a middle and the last byte of a paragraph.
alignas(16) char cmdline_case_line[CMDLINE_CASE_LINE_SIZE];

namespace {

constexpr const char* SUITE = "cmdline";
// Written over each buffer before a scan, so any byte the scanner writes shows up as a change.
constexpr char FILL = '#';
constexpr unsigned LEADS[] = {0, 7, 15};

// expected is the value's full length, or -1 when no word option=value is found. The buffer gets
// at most bufsize - 1 bytes plus a terminator. For "earlyprintk=serial" with bufsize 4, the scan
// returns 6 and the buffer holds "ser".
struct value_case {
    const char* name;
    const char* line;
    const char* option;
    int bufsize;
    int expected;
    const char* buffer;  // null: the buffer must keep its fill
};
const value_case value_cases[] = {
    {"value last match wins", "console=ttyS0 console=uart,io,0x3f8", "console", 32, 13, "uart,io,0x3f8"},
    {"value cut to the buffer", "earlyprintk=serial", "earlyprintk", 4, 6, "ser"},
    {"value empty at end", "acpi=", "acpi", 8, 0, ""},
    {"value empty last wins", "acpi=on acpi=", "acpi", 8, 0, ""},
    {"value option must begin the word", "xconsole=1", "console", 8, -1, ""},
    {"value word longer than option", "consoles=1", "console", 8, -1, ""},
    {"value bare word is not a value", "console", "console", 8, -1, ""},
    {"value later bare word keeps value", "console=a console", "console", 8, 1, "a"},
    {"value option holding =", "a=b=c", "a=b", 8, 1, "c"},
    {"value keeps later =", "a=b=c", "a", 8, 3, "b=c"},
    {"value tabs and line ends separate", "\tfoo=1\nconsole=ttyS1\r\nbar", "console", 16, 5, "ttyS1"},
    {"value control bytes separate", "x\x01" "console=1\x1fy", "console", 8, 1, "1"},
    {"value bytes above 0x7f belong to words", "\xe9t\xe9=\xff\x80", "\xe9t\xe9", 8, 2, "\xff\x80"},
    {"value bufsize 0 leaves buffer", "console=x", "console", 0, 1, nullptr},
    {"value bufsize 1 holds only the terminator", "console=x", "console", 1, 1, ""},
    {"value exactly fits", "k=abc", "k", 4, 3, "abc"},
    {"value absent", "foo=bar", "console", 8, -1, ""},
    {"value empty line", "", "console", 8, -1, ""},
    {"value case-sensitive", "Console=1", "console", 8, -1, ""},
};

// expected is the word's offset plus one, or 0 when the flag is absent. For "foo nokaslr bar",
// nokaslr starts at offset 4, so the result is 5.
struct flag_case {
    const char* name;
    const char* line;
    const char* option;
    int expected;
};
const flag_case flag_cases[] = {
    {"flag first word", "nokaslr", "nokaslr", 1},
    {"flag after a space", " nokaslr", "nokaslr", 2},
    {"flag word longer", "nokaslrx", "nokaslr", 0},
    {"flag word with prefix", "xnokaslr", "nokaslr", 0},
    {"flag name=value is no flag", "nokaslr=1", "nokaslr", 0},
    {"flag first of two wins", "quiet quiet", "quiet", 1},
    {"flag after tab", "a\tquiet", "quiet", 3},
    {"flag after line feed", "a\nquiet b", "quiet", 3},
    {"flag in the middle", "foo nokaslr bar", "nokaslr", 5},
    {"flag text ends inside option", "nokas", "nokaslr", 0},
    // A word that is only the start of the option ends at its separator;
    // the word after it is still compared.
    {"flag after a shorter prefix word", "no nokaslr", "nokaslr", 4},
    {"flag after a prefix word and a tab", "nokas\tnokaslr", "nokaslr", 7},
    {"flag empty option", "abc", "", 0},
    {"flag empty line", "", "quiet", 0},
    {"flag case-sensitive", "Quiet", "quiet", 0},
    {"flag high bytes", "a \xe9t\xe9", "\xe9t\xe9", 3},
};

// Copies the line to offset lead and always leaves room for its terminator, so at lead 15 at most
// 240 bytes are copied. Returns the address the scanner is given.
u64 place_line(const char* line, unsigned lead)
{
    unsigned i = 0;
    for (; line[i] && lead + i + 1 < CMDLINE_CASE_LINE_SIZE; i++)
        cmdline_case_line[lead + i] = line[i];
    cmdline_case_line[lead + i] = 0;
    return hw_data_address(cmdline_case_line + lead);
}

bool buffer_kept(const char* buf, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        if (buf[i] != FILL)
            return false;
    return true;
}

void run_values(const case_sink* sink)
{
    // A case passes only if all three starting offsets give the same correct answer.
    for (const auto& c : value_cases) {
        bool ok = true;
        for (unsigned lead : LEADS) {
            // Larger than any bufsize in the table (at most 32), so the bytes past bufsize can
            // still be checked.
            char buf[40];
            for (char& b : buf)
                b = FILL;
            u64 addr = place_line(c.line, lead);
            int len = cmdline_scan_value(addr, c.option, buf, c.bufsize);
            ok = ok && len == c.expected;
            // With a null expected buffer, not a single byte may be written, not even a
            // terminator.
            ok = ok && (c.buffer ? case_text_equal(buf, c.buffer) : buffer_kept(buf, sizeof buf));
            // Nothing is written past the buffer's size.
            ok = ok && buffer_kept(buf + (c.bufsize > 0 ? c.bufsize : 0), sizeof buf - (c.bufsize > 0 ? c.bufsize : 0));
        }
        case_report(sink, SUITE, c.name, ok);
    }
}

void run_flags(const case_sink* sink)
{
    for (const auto& c : flag_cases) {
        bool ok = true;
        // The && stops at the first failing offset; later offsets are not scanned.
        for (unsigned lead : LEADS)
            ok = ok && cmdline_scan_flag(place_line(c.line, lead), c.option) == c.expected;
        case_report(sink, SUITE, c.name, ok);
    }
}

// Address 0 stands for no line at all. The value scan reports -1 and writes nothing, while the
// flag scan also returns -1, which is distinct from the 0 of an absent flag.
void run_missing(const case_sink* sink)
{
    char buf[8];
    for (char& b : buf)
        b = FILL;
    // buf keeps its fill here, which the second check under the real-mode condition relies on.
    bool ok = cmdline_scan_value(0, "console", buf, sizeof buf) == -1 && buffer_kept(buf, sizeof buf);
    case_report(sink, SUITE, "address 0: value absent, buffer kept", ok);
    case_report(sink, SUITE, "address 0: flag reads as present", cmdline_scan_flag(0, "quiet") == -1);
#if defined(BOOT_FLAVOUR_REALMODE) || defined(CMDLINE_SEGMENT_WINDOW)
    // Out of real-mode reach: the same answers as a missing line.
    ok = cmdline_scan_value(CMDLINE_REALMODE_LIMIT, "console", buf, sizeof buf) == -1 && buffer_kept(buf, sizeof buf);
    case_report(sink, SUITE, "1 MiB: value absent, buffer kept", ok);
    case_report(sink, SUITE, "1 MiB: flag reads as present", cmdline_scan_flag(CMDLINE_REALMODE_LIMIT, "quiet") == -1);
#endif
}

}  // namespace

void cmdline_cases_run(const case_sink* sink)
{
    run_values(sink);
    run_flags(sink);
    run_missing(sink);
}
