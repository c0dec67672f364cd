// Commands whose work is not built yet answer -1.
#include "tool/handlers.h"












int tvn_img_sig(int, char**) { return -1; }

int tvn_mk_sd(int, char**) { return -1; }

int tvn_sha(int, char**) { return -1; }


int tvn_mk_password(int, char**) { return -1; }

int tvn_mk_customer_id(int, char**) { return -1; }















int tvn_bin2hex(int, char**) { return -1; }







int tvn_vqr_proc(int, char**) { return -1; }
