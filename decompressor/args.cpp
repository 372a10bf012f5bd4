/*
 * Splits a writable command line into words in place and matches comma-separated options. next_arg
 * ends one word with a zero byte and returns the next word's start through skip_spaces, so a
 * caller can loop until it gets the terminator.
 */
#include "decompressor/args.h"

#include "decompressor/string.h"

char* skip_spaces(const char* s)
{
    while (char_is_space(*s))
        s++;
    return const_cast<char*>(s);
}

char* next_arg(char* args, char** param, char** val)
{
    bool in_quote = false, quoted = false;
    if (*args == '"') {
        args++;
        in_quote = quoted = true;
    }

    // A "=" at i = 0 leaves equals at 0, so a later one still counts.
    size_t equals = 0, i;
    for (i = 0; args[i]; i++) {
        if (char_is_space(args[i]) && !in_quote)
            break;
        if (equals == 0 && args[i] == '=')
            equals = i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }

    *param = args;
    if (equals == 0) {
        *val = nullptr;
    } else {
        args[equals] = 0;
        *val = args + equals + 1;
        if (**val == '"') {
            (*val)++;
            // A value quoted as root="a b" ends at the space after its closing quote, so that
            // quote is the word's last byte and is zeroed here.
            if (args[i - 1] == '"')
                args[i - 1] = 0;
        }
    }
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = 0;

    if (args[i]) {
        args[i] = 0;
        return skip_spaces(args + i + 1);
    }
    return args + i;
}

bool parse_option_str(const char* str, const char* option)
{
    const size_t len = strlen(option);
    while (*str) {
        // Only a whole element matches: option "foo" fails on "foobar,x" because str[3] is 'b',
        // then the scan moves past the comma.
        if (strncmp(str, option, len) == 0 && (str[len] == 0 || str[len] == ','))
            return true;
        while (*str && *str != ',')
            str++;
        if (*str == ',')
            str++;
    }
    return false;
}
