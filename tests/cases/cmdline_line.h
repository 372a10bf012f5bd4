// The buffer the command-line cases copy each line into before they scan it.
// A host build that reads the line through a real-mode segment maps this
// buffer below 1 MiB with the fake machine.
#pragma once

constexpr unsigned CMDLINE_CASE_LINE_SIZE = 256;
extern char cmdline_case_line[CMDLINE_CASE_LINE_SIZE];
