#include "tool/command_line.h"

#include <cstdlib>
#include <cstring>

// The library answers both an unknown option and a missing value with '?';
// only a missing value names a known option in optopt (every option of a
// handler's table carries a non-zero tag), and it can only happen to the
// last argument, a long option without "=". A short option ("-x") also
// sets optopt, so the argument itself tells the two apart.
static bool missing_value(int argc, char** argv) {
    if (optopt == 0 || optind != argc || argc < 1)
        return false;
    const char* last = argv[argc - 1];
    return last != nullptr && strncmp(last, "--", 2) == 0 && strchr(last, '=') == nullptr;
}

int tvn_parse_options(int argc, char** argv, const struct option* table, const char** slots) {
    int rc = 0;
    for (;;) {
        int index = -1;
        optopt = 0;
        int c = getopt_long(argc, argv, "", table, &index);
        if (c == -1)
            break;
        if (c == '?' && missing_value(argc, argv))
            rc = -1;
        if (c == '?' || c == ':' || index < 0)
            continue;
        slots[index] = optarg;
    }
    return rc;
}

static uint64_t leading_number(const char* text, int base) {
    if (text == nullptr)
        return 0;
    return static_cast<uint64_t>(strtoul(text, nullptr, base));
}

uint64_t tvn_leading_dec(const char* text) {
    return leading_number(text, 10);
}

uint64_t tvn_leading_hex(const char* text) {
    return leading_number(text, 16);
}
