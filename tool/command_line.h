// Option parsing shared by every command handler.
#pragma once

#include <cstdint>
#include <getopt.h>

// Parses the long options behind the command word (from the parser's
// current position) into slots[index of the option]. Every slot should
// start out null; a repeated option keeps its last value; unknown options
// and ambiguous prefixes are reported by the C library on standard error
// and otherwise ignored. An option whose value is missing is reported by
// the library too, and then fails the parse: 0, or -1 for a missing value.
// Every handler answers -1 with -1, before it touches any file. The tags
// of a table must not be zero.
int tvn_parse_options(int argc, char** argv, const struct option* table, const char** slots);

// Leading-number readers, as the C library's strtoul reads a number in
// base 10 or 16: leading white space and a sign are taken, digits are read
// as far as they go and whatever follows is ignored ("2048x" is 2048). No
// digits, or no text, read as 0; a value past 64 bits reads as the largest.
// Hexadecimal takes an optional "0x". The caller checks the range.
uint64_t tvn_leading_dec(const char* text);
uint64_t tvn_leading_hex(const char* text);
