// Splitting a writable copy of the command line word by word, and two small
// list helpers.  Only the 64-bit stages carry these.
#pragma once

#include "records/types.h"

// Class bits of char_class_table, one entry per ISO 8859-1 code.
enum : u8 {
    CHAR_UPPER = 0x01,
    CHAR_LOWER = 0x02,
    CHAR_DIGIT = 0x04,
    CHAR_CONTROL = 0x08,
    CHAR_PUNCT = 0x10,
    CHAR_SPACE = 0x20,  // tab, line feed, vertical tab, form feed, CR, space, 0xA0
    CHAR_HEX_LETTER = 0x40,
    CHAR_HARD_SPACE = 0x80,
};

extern const u8 char_class_table[256];

inline bool char_is_space(char c) { return char_class_table[(u8)c] & CHAR_SPACE; }

// Cuts the word at args (which must not start with white space) into a
// parameter and an optional value at its first "=", both ended in place.
// Double quotes protect white space; a quote opening the word or the value
// and one ending the word are removed.  *val is null when there is no "=".
// Returns the start of the next word (or the terminator).
char* next_arg(char* args, char** param, char** val);
// First byte that is not white space (the terminator is not).
char* skip_spaces(const char* s);
// True when one element of the comma-separated list str equals option.
bool parse_option_str(const char* str, const char* option);
