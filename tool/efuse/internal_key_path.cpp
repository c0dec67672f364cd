// Compiled into each program with its own TVN_INTERNAL_KEY_FILE, so that a
// test copy of the program can read a key of the build tree while the
// installed program reads the configured one.
#include "tool/efuse/internal_key.h"

#ifndef TVN_INTERNAL_KEY_FILE
#error "TVN_INTERNAL_KEY_FILE must name the internal key file"
#endif

const char* tvn_internal_key_path() {
    return TVN_INTERNAL_KEY_FILE;
}
