#include "tool/command_line.h"

#include <cerrno>
#include <cstdlib>

void tvn_parse_options(int argc, char** argv, const struct option* table, const char** slots) {
    for (;;) {
        int index = -1;
        int c = getopt_long(argc, argv, "", table, &index);
        if (c == -1)
            break;
        if (c == '?' || c == ':' || index < 0)
            continue;
        slots[index] = optarg;
    }
}

static int parse_u32(const char* text, int base, uint32_t* value) {
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+' || *text == ' ')
        return -1;
    errno = 0;
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, base);
    if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFul)
        return -1;
    *value = static_cast<uint32_t>(v);
    return 0;
}

int tvn_parse_dec_u32(const char* text, uint32_t* value) {
    return parse_u32(text, 10, value);
}

int tvn_parse_hex_u32(const char* text, uint32_t* value) {
    return parse_u32(text, 16, value);
}
