// The setup's formatter: every directive form, through sprintf, and printf's
// piecewise console output against sprintf's whole text.  The host build
// runs it as a unit test; the 16-bit runner runs the real-mode build on the
// emulated processor, the 64-bit runner the 64-bit build.
#include "tests/cases/case_sink.h"
#include "tests/cases/format_capture.h"

#include "image/setup/format.h"

namespace {

enum class arg_kind : u8 { none, number, pointer, text };

struct directive_case {
    const char* format;
    arg_kind kind;
    u32 number;
    const char* text;
    const char* expected;
};

const directive_case directive_cases[] = {
    {"%5d", arg_kind::number, (u32)-42, nullptr, "  -42"},
    {"%-5d", arg_kind::number, (u32)-42, nullptr, "-42  "},
    {"%05d", arg_kind::number, (u32)-42, nullptr, "-0042"},
    {"%+d", arg_kind::number, 7, nullptr, "+7"},
    {"% d", arg_kind::number, 7, nullptr, " 7"},
    {"%+ d", arg_kind::number, 7, nullptr, "+7"},
    {"% d", arg_kind::number, (u32)-7, nullptr, "-7"},
    {"%#x", arg_kind::number, 255, nullptr, "0xff"},
    {"%#X", arg_kind::number, 255, nullptr, "0XFF"},
    {"%#o", arg_kind::number, 8, nullptr, "010"},
    {"%#o", arg_kind::number, 0, nullptr, "00"},
    {"%#6x", arg_kind::number, 255, nullptr, "  0xff"},
    {"%#06x", arg_kind::number, 255, nullptr, "0x00ff"},
    {"%#-6x|", arg_kind::number, 255, nullptr, "0xff  |"},
    {"%p", arg_kind::pointer, 26, nullptr, "0000001A"},
    {"%4p", arg_kind::pointer, 26, nullptr, "  1A"},
    {"%x", arg_kind::number, 171, nullptr, "ab"},
    {"%X", arg_kind::number, 0xdeadbeef, nullptr, "DEADBEEF"},
    {"%o", arg_kind::number, 0xffffffff, nullptr, "37777777777"},
    {"%u", arg_kind::number, 0xffffffff, nullptr, "4294967295"},
    {"%i", arg_kind::number, 0xffffffff, nullptr, "-1"},
    {"%.3d", arg_kind::number, 5, nullptr, "005"},
    {"%6.3d", arg_kind::number, (u32)-5, nullptr, "  -005"},
    {"%-6.3d|", arg_kind::number, 5, nullptr, "005   |"},
    {"%.0d", arg_kind::number, 0, nullptr, "0"},
    {"%.d", arg_kind::number, 12, nullptr, "12"},
    {"%hd", arg_kind::number, 65535, nullptr, "-1"},
    {"%hu", arg_kind::number, 65536, nullptr, "0"},
    {"%hx", arg_kind::number, 0x12345678, nullptr, "5678"},
    {"%ld", arg_kind::number, 0x80000000, nullptr, "-2147483648"},
    {"%Lu", arg_kind::number, 3, nullptr, "3"},
    {"%d", arg_kind::number, 0x80000000, nullptr, "-2147483648"},
    {"%-05d|", arg_kind::number, 7, nullptr, "7    |"},
    {"%3c", arg_kind::number, 'A', nullptr, "  A"},
    {"%-3c|", arg_kind::number, 'A', nullptr, "A  |"},
    {"%c", arg_kind::number, 0x141, nullptr, "A"},
    {"%.2s", arg_kind::text, 0, "abc", "ab"},
    {"%4s", arg_kind::text, 0, "ab", "  ab"},
    {"%-4s|", arg_kind::text, 0, "ab", "ab  |"},
    {"%.0s|", arg_kind::text, 0, "abc", "|"},
    {"%s", arg_kind::text, 0, "", ""},
    {"%q", arg_kind::none, 0, nullptr, "%q"},
    {"%5q", arg_kind::none, 0, nullptr, "%q"},
    {"100%%", arg_kind::none, 0, nullptr, "100%"},
    {"a%", arg_kind::none, 0, nullptr, "a%"},
    {"a%-5", arg_kind::none, 0, nullptr, "a%"},
    {"a%l", arg_kind::none, 0, nullptr, "a%"},
};

char buffer[2048];

bool printed_in_short_pieces();

int format_one(const directive_case& c)
{
    switch (c.kind) {
    case arg_kind::number:
        return sprintf(buffer, c.format, c.number);
    case arg_kind::pointer:
        return sprintf(buffer, c.format, (void*)(uintptr_t)c.number);
    case arg_kind::text:
        return sprintf(buffer, c.format, c.text);
    case arg_kind::none:
        break;
    }
    return sprintf(buffer, c.format);
}

int text_length(const char* s)
{
    int n = 0;
    while (s[n])
        n++;
    return n;
}

void report(const case_sink* sink, const char* name, bool ok) { case_report(sink, "format", name, ok); }

// Fields wider than a printf piece, a directive split across pieces, and a
// message far beyond what a 1 KiB stack could hold in one buffer.
void printf_matches_sprintf(const case_sink* sink)
{
    static char long_text[1501];
    for (int i = 0; i < 1500; i++)
        long_text[i] = (char)('a' + i % 26);
    long_text[1500] = 0;

    format_capture_begin();
    int printed = printf("[%s] %-40d|%#38x|%s\n", "start", -12345, 0xabcdef, long_text);
    int formatted = sprintf(buffer, "[%s] %-40d|%#38x|%s\n", "start", -12345, 0xabcdef, long_text);
    report(sink, "printf of a 1.6 KiB message equals sprintf",
           printed == formatted && printed == text_length(buffer) && case_text_equal(format_capture_text(), buffer));
    report(sink, "printf hands the console pieces of at most 31 bytes", printed_in_short_pieces());

    format_capture_begin();
    printed = printf("%1200d", 5);
    report(sink, "printf of a 1200-column field", printed == 1200 && text_length(format_capture_text()) == 1200);

    // A formatted NUL ends what a printed string can show; the count goes on.
    format_capture_begin();
    printed = printf("ab%cdef", 0);
    report(sink, "printf stops its output at a formatted NUL", printed == 6 && case_text_equal(format_capture_text(), "ab"));

    format_capture_begin();
    printed = printf("");
    report(sink, "printf of nothing prints nothing", printed == 0 && case_text_equal(format_capture_text(), ""));
}

}  // namespace

void format_cases_run(const case_sink* sink)
{
    for (const auto& c : directive_cases) {
        for (int i = 0; i < 64; i++)
            buffer[i] = '#';
        int n = format_one(c);
        bool ok = case_text_equal(buffer, c.expected) && n == text_length(c.expected);
        report(sink, c.format, ok);
    }

    // %n: the count so far, nothing output.
    int seen = -1;
    int n = sprintf(buffer, "abc%n%d", &seen, 42);
    report(sink, "%n stores the count so far", n == 5 && seen == 3 && case_text_equal(buffer, "abc42"));

    // '*' takes width and precision from the arguments; a negative width
    // left-justifies, a negative precision counts as 0.
    n = sprintf(buffer, "%*d|%-*d|%*d|%.*d|%.*d", 4, 7, 3, 7, -3, 7, 3, 7, -2, 7);
    report(sink, "* width and precision", n == 18 && case_text_equal(buffer, "   7|7  |7  |007|7"));

    // The most negative precision is 0, the most negative width none: no
    // arithmetic on them overflows.
    n = sprintf(buffer, "%.*d", (int)0x80000000, 2);
    char* last = format_number(buffer + n, 1, 10, (int)0x80000000, (int)0x80000000,
                               FORMAT_SIGN | FORMAT_PLUS | FORMAT_SPECIAL);
    *last = 0;
    report(sink, "the most negative width and precision", n == 1 && case_text_equal(buffer, "2+1"));

    char* end = format_number(buffer, 0x2a, 16, 6, 4, FORMAT_SPECIAL | FORMAT_SMALL);
    *end = 0;
    report(sink, "format_number returns the end of its output", end == buffer + 6 && case_text_equal(buffer, "0x002a"));

    printf_matches_sprintf(sink);
}

#if !defined(BOOT_FLAVOUR_HOST)
// The guests have no setup console: the cases' own puts keeps the text (weak:
// a runner that prints elsewhere brings its own).  The host tests capture
// what the setup's console sends to the fake BIOS.
namespace {
char captured[2048];
unsigned captured_length, longest_piece;
}  // namespace

void format_capture_begin()
{
    captured_length = longest_piece = 0;
    captured[0] = 0;
}

const char* format_capture_text() { return captured; }

// Keeps what fits; a test that overflows it sees a shortened text.
__attribute__((weak)) void puts(const char* s)
{
    unsigned length = 0;
    while (s[length])
        length++;
    if (length > longest_piece)
        longest_piece = length;
    for (; *s && captured_length + 1 < sizeof captured; s++)
        captured[captured_length++] = *s;
    captured[captured_length] = 0;
}

namespace {
bool printed_in_short_pieces() { return longest_piece > 0 && longest_piece < 32; }
}  // namespace
#else
namespace {
bool printed_in_short_pieces() { return true; }
}  // namespace
#endif
