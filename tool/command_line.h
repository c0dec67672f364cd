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

// Strict number parsing: the whole text must be a number within the range.
// Hexadecimal accepts an optional "0x". 0 on success, -1 otherwise.
int tvn_parse_dec_u32(const char* text, uint32_t* value);
int tvn_parse_hex_u32(const char* text, uint32_t* value);
