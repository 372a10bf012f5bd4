// Tokenizer and list-helper cases, run on the host and in the 64-bit guest
// (the real-mode setup carries none of these routines).
#include "tests/cases/case_sink.h"

#if !defined(BOOT_FLAVOUR_REALMODE)
#include "decompressor/args.h"

namespace {

constexpr const char* SUITE = "args";
// Largest word count any case lists; the tab, line feed and 0xa0 case fills all four, and unused
// entries of words stay zero.
constexpr unsigned MAX_WORDS = 4;

struct word {
    const char* param;
    // The word's expected value; when it is null, next_arg must also hand back a null value.
    const char* val;  // null: no "="
};

// One text and the words that repeated next_arg calls must take from it, in order; count is how
// many calls happen before the terminator is reached.
struct next_arg_case {
    const char* name;
    const char* text;
    unsigned count;
    word words[MAX_WORDS];
};
const next_arg_case next_arg_cases[] = {
    {"next_arg two words", "nokaslr  mem=4G", 2, {{"nokaslr", nullptr}, {"mem", "4G"}}},
    {"next_arg quoted word", "\"a b\"", 1, {{"a b", nullptr}}},
    {"next_arg quote closed inside the word", "\"a b\"=c", 1, {{"a b\"", "c"}}},
    {"next_arg quoted value", "x=\"1 2\" y", 2, {{"x", "1 2"}, {"y", nullptr}}},
    {"next_arg lone quote", "\"", 1, {{"", nullptr}}},
    {"next_arg leading =", "=5", 1, {{"=5", nullptr}}},
    {"next_arg leading = then another", "=a=b", 1, {{"=a", "b"}}},
    {"next_arg first = splits", "a=b=c", 1, {{"a", "b=c"}}},
    {"next_arg empty value", "a= b", 2, {{"a", ""}, {"b", nullptr}}},
    {"next_arg unbalanced quote runs to the end", "\"a b  c", 1, {{"a b  c", nullptr}}},
    {"next_arg whole quoted name=value", "\"p=v\"", 1, {{"p", "v"}}},
    {"next_arg quote in the middle stays", "a\"b c\"d e", 2, {{"a\"b c\"d", nullptr}, {"e", nullptr}}},
    {"next_arg tab line feed and 0xa0 separate", "a\tb\nc\xa0" "d", 4, {{"a", nullptr}, {"b", nullptr}, {"c", nullptr}, {"d", nullptr}}},
    {"next_arg 0x85 is no space", "a\x85" "b", 1, {{"a\x85" "b", nullptr}}},
    {"next_arg trailing spaces", "a   ", 1, {{"a", nullptr}}},
    {"next_arg quoted empty value", "a=\"\"", 1, {{"a", ""}}},
};

struct option_str_case {
    const char* name;
    const char* list;
    const char* option;
    bool expected;
};
const option_str_case option_str_cases[] = {
    {"parse_option_str second element", "nochunk,nosoftreserve", "nosoftreserve", true},
    {"parse_option_str first element", "nochunk,nosoftreserve", "nochunk", true},
    {"parse_option_str longer element", "nochunkx", "nochunk", false},
    {"parse_option_str shorter element", "noch", "nochunk", false},
    {"parse_option_str element prefix", "nochunk", "noch", false},
    {"parse_option_str empty list", "", "nochunk", false},
    {"parse_option_str trailing comma", "nochunk,", "nochunk", true},
    {"parse_option_str after empty element", "a,,b", "b", true},
};

struct skip_case {
    const char* name;
    const char* text;
    unsigned expected;
};
const skip_case skip_cases[] = {
    {"skip_spaces tab line feed 0xa0", "\t\n\xa0x", 3},
    {"skip_spaces every space byte", " \v\f\r\t\n\xa0", 7},
    {"skip_spaces not 0x85", "\x85x", 0},
    {"skip_spaces empty", "", 0},
};

// next_arg takes a writable text, so each case runs on a 64-byte copy and every table text must
// stay shorter than that.
void run_next_arg(const case_sink* sink)
{
    for (const auto& c : next_arg_cases) {
        char copy[64];
        unsigned n = 0;
        for (; c.text[n]; n++)
            copy[n] = c.text[n];
        // n is the text's length, which bounds every pointer next_arg may return.
        copy[n] = 0;

        bool ok = true;
        unsigned words = 0;
        // Leading spaces are skipped once here; after that the loop relies on next_arg returning a
        // pointer already past the separators that follow each word.
        char* args = skip_spaces(copy);
        while (*args && ok) {
            char *param, *val;
            char* next = next_arg(args, &param, &val);
            // Each call must move forward, so the loop ends, and must stay inside the text. It
            // also must not yield more words than the case lists.
            ok = words < c.count && next > args && next <= copy + n;
            if (ok) {
                const word& w = c.words[words];
                // A listed value demands a non-null, equal value; a null listed value demands a
                // null one.
                ok = case_text_equal(param, w.param) && (w.val ? val && case_text_equal(val, w.val) : !val);
            }
            // Words are counted even after a mismatch; the final check on words == count catches
            // texts that yield too few words.
            words++;
            args = next;
        }
        case_report(sink, SUITE, c.name, ok && words == c.count);
    }

    // Where the first call stops and what a lone quote leaves behind.
    char text[] = "nokaslr  mem=4G";
    char *param, *val;
    char* next = next_arg(text, &param, &val);
    // "nokaslr" is 7 bytes and the spaces sit at offsets 7 and 8, so the next word starts at text
    // + 9 and param points into the text itself.
    case_report(sink, SUITE, "next_arg returns the next word", next == text + 9 && param == text);
    next = next_arg(next, &param, &val);
    // "mem=4G" spans offsets 9 to 14, so the terminator is at 15 and the value "4G" starts at 13.
    case_report(sink, SUITE, "next_arg returns the terminator", next == text + 15 && val == text + 13);

    // For a lone quote, param points past the quote at the empty rest, there is no value, and the
    // quote byte itself is left in place.
    char quote[] = "\"";
    next = next_arg(quote, &param, &val);
    case_report(sink, SUITE, "next_arg lone quote changes nothing",
                next == quote + 1 && param == quote + 1 && !val && quote[0] == '"');
}

// Checks all 256 table entries against the expected sets. Spaces are 0x09 to 0x0d, 0x20 and 0xa0;
// the other two sets are the digits and the hex letters a-f and A-F.
void run_char_classes(const case_sink* sink)
{
    bool spaces = true, digits = true, letters = true;
    for (unsigned c = 0; c < 256; c++) {
        u8 bits = char_class_table[c];
        bool is_space = (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0;
        spaces = spaces && ((bits & CHAR_SPACE) != 0) == is_space;
        digits = digits && ((bits & CHAR_DIGIT) != 0) == (c >= '0' && c <= '9');
        bool hex_letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        letters = letters && ((bits & CHAR_HEX_LETTER) != 0) == hex_letter;
    }
    case_report(sink, SUITE, "char classes: white space", spaces);
    case_report(sink, SUITE, "char classes: digits", digits);
    case_report(sink, SUITE, "char classes: hex letters", letters);
    // Single bytes are compared with whole bit sets, so an extra bit fails as well as a missing
    // one; 0x85 must carry no class at all.
    case_report(sink, SUITE, "char classes: Latin-1 letters",
                char_class_table[0xc0] == CHAR_UPPER && char_class_table[0xdf] == CHAR_LOWER &&
                    char_class_table[0xd7] == CHAR_PUNCT && char_class_table[0xf7] == CHAR_PUNCT &&
                    char_class_table[0xff] == CHAR_LOWER && char_class_table[0x85] == 0 &&
                    char_class_table[0xa0] == (CHAR_SPACE | CHAR_HARD_SPACE) &&
                    char_class_table[0x7f] == CHAR_CONTROL && char_class_table['\n'] == (CHAR_CONTROL | CHAR_SPACE));
}

}  // namespace

void args_cases_run(const case_sink* sink)
{
    run_next_arg(sink);
    // An option matches only a whole comma-separated element: a prefix or an extension of an
    // element fails, and empty elements are passed over.
    for (const auto& c : option_str_cases)
        case_report(sink, SUITE, c.name, parse_option_str(c.list, c.option) == c.expected);
    for (const auto& c : skip_cases)
        case_report(sink, SUITE, c.name, skip_spaces(c.text) == c.text + c.expected);
    run_char_classes(sink);
}

#else

// Nothing of this family runs in real mode.
void args_cases_run(const case_sink*) {}

#endif
