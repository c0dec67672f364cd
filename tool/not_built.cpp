// Commands whose work is not built yet answer -1.
#include "tool/handlers.h"

int tvn_sig_check(int, char**) { return -1; }



























int tvn_efuse_gen(int, char**) { return -1; }

int tvn_efuse_gen_v3(int, char**) { return -1; }


int tvn_efuse_process(int, char**) { return -1; }





