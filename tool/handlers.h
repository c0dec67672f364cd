// Every command handler takes the argument vector as main received it and
// returns the command's result code (0 success).
#pragma once

int tvn_sig_check(int argc, char** argv);
int tvn_rsa_check(int argc, char** argv);
int tvn_rsa_gen(int argc, char** argv);
int tvn_key_sig(int argc, char** argv);
int tvn_key_bnd_v3(int argc, char** argv);
int tvn_key_sig_v3(int argc, char** argv);
int tvn_bin_sig(int argc, char** argv);
int tvn_boot_sig(int argc, char** argv);
int tvn_boot_sig_v3(int argc, char** argv);
int tvn_img_sig(int argc, char** argv);
int tvn_mk_sd(int argc, char** argv);
int tvn_sha(int argc, char** argv);
int tvn_upgrade_sig(int argc, char** argv);
int tvn_mk_password(int argc, char** argv);
int tvn_mk_customer_id(int argc, char** argv);
int tvn_bl2_sig(int argc, char** argv);
int tvn_bl2_enc(int argc, char** argv);
int tvn_bl2_sig_v3(int argc, char** argv);
int tvn_bl3_enc(int argc, char** argv);
int tvn_bl3_sig(int argc, char** argv);
int tvn_bl3_sig_v3(int argc, char** argv);
int tvn_boot_make(int argc, char** argv);
int tvn_boot_make_v3(int argc, char** argv);
int tvn_efuse_gen(int argc, char** argv);
int tvn_efuse_gen_v3(int argc, char** argv);
int tvn_bin2hex(int argc, char** argv);
int tvn_efuse_process(int argc, char** argv);
int tvn_bl30_sig(int argc, char** argv);
int tvn_bl30_enc(int argc, char** argv);
int tvn_bl40_sig(int argc, char** argv);
int tvn_bl40_enc(int argc, char** argv);
int tvn_vqr_proc(int argc, char** argv);
int tvn_show_help(int argc, char** argv);

// Runs one handler; an allocation failure inside it is its failure (-1).
int tvn_run_handler(int (*handler)(int, char**), int argc, char** argv);

// The dispatch of main: selects the command from argv[1], runs its handler
// and prints the failure line. Returns the handler's result code.
int tvn_dispatch(int argc, char** argv);

// The process exit status for a result code: its low eight bits, but 1 for
// a failure whose low eight bits are zero, so that no failure exits 0.
int tvn_exit_status(int result);
