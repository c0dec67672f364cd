// The command word table, the handler table, dispatch and help.
#include "tool/handlers.h"

#include <cstdio>
#include <getopt.h>
#include <new>

namespace {

constexpr const char* k_banner = "TORVANE-P19A-P19B-SIG-module : Ver-0.12";
constexpr const char* k_default_program = "tvn_encrypt_kvl";

using tvn_handler = int (*)(int, char**);

// All entries take no value, carry no flag and a zero tag, so a prefix
// selects the first word in table order that begins with it.
const struct option k_commands[] = {
    {"sigchk", no_argument, nullptr, 0},   {"rsacheck", no_argument, nullptr, 0},
    {"rsagen", no_argument, nullptr, 0},   {"keysig", no_argument, nullptr, 0},
    {"keybnd", no_argument, nullptr, 0},   {"keysig3", no_argument, nullptr, 0},
    {"keybnd3", no_argument, nullptr, 0},  {"binsig", no_argument, nullptr, 0},
    {"bootsig", no_argument, nullptr, 0},  {"bootsig3", no_argument, nullptr, 0},
    {"imgsig", no_argument, nullptr, 0},   {"mksd", no_argument, nullptr, 0},
    {"sha", no_argument, nullptr, 0},      {"upgsig", no_argument, nullptr, 0},
    {"mkpsd", no_argument, nullptr, 0},    {"mkcusid", no_argument, nullptr, 0},
    {"bl2sig", no_argument, nullptr, 0},   {"bl2enc", no_argument, nullptr, 0},
    {"bl2sig3", no_argument, nullptr, 0},  {"bl2enc3", no_argument, nullptr, 0},
    {"bl3enc", no_argument, nullptr, 0},   {"bl3sig", no_argument, nullptr, 0},
    {"bl3sig3", no_argument, nullptr, 0},  {"bootmk", no_argument, nullptr, 0},
    {"bootmk3", no_argument, nullptr, 0},  {"efsgen", no_argument, nullptr, 0},
    {"efsgen3", no_argument, nullptr, 0},  {"bin2hex", no_argument, nullptr, 0},
    {"efsproc", no_argument, nullptr, 0},  {"bl30sig", no_argument, nullptr, 0},
    {"bl30enc", no_argument, nullptr, 0},  {"bl40sig", no_argument, nullptr, 0},
    {"bl40enc", no_argument, nullptr, 0},  {"vqrproc", no_argument, nullptr, 0},
    {"help", no_argument, nullptr, 0},     {nullptr, 0, nullptr, 0},
};
// The number of words in k_commands ahead of the null entry, at indices 0 to 34. It must grow with
// the table: tvn_dispatch sends an index at or above it to help, so a word added without raising
// it would not reach its handler.
constexpr int k_command_count = 35;
// One past the last word, so it is the index of the null entry in k_commands and of the extra last
// slot in k_handlers. Lines that match no command land here.
constexpr int k_help_index = 35;

// Paired with k_commands by position alone: "rsagen" is word 2, so slot 2 holds tvn_rsa_gen. A
// word inserted in one table needs its handler at the same place in the other, or every later
// command runs its neighbour's handler. Some words share a handler: "keybnd" with "keybnd3", and
// "bl2enc" with "bl2enc3".
const tvn_handler k_handlers[k_command_count + 1] = {
    tvn_sig_check,     tvn_rsa_check,      tvn_rsa_gen,       tvn_key_sig,     tvn_key_bnd_v3,
    tvn_key_sig_v3,    tvn_key_bnd_v3,     tvn_bin_sig,       tvn_boot_sig,    tvn_boot_sig_v3,
    tvn_img_sig,       tvn_mk_sd,          tvn_sha,           tvn_upgrade_sig, tvn_mk_password,
    tvn_mk_customer_id, tvn_bl2_sig,       tvn_bl2_enc,       tvn_bl2_sig_v3,  tvn_bl2_enc,
    tvn_bl3_enc,       tvn_bl3_sig,        tvn_bl3_sig_v3,    tvn_boot_make,   tvn_boot_make_v3,
    tvn_efuse_gen,     tvn_efuse_gen_v3,   tvn_bin2hex,       tvn_efuse_process, tvn_bl30_sig,
    tvn_bl30_enc,      tvn_bl40_sig,       tvn_bl40_enc,      tvn_vqr_proc,    tvn_show_help,
    tvn_show_help,
};

// One help entry: `head` follows the program name on its line, and `text` holds the option lines
// with their own tabs and newlines.
struct usage {
    const char* head;
    const char* text;
};

// In the same order as k_help_words, whose match index selects the entry here. A new topic needs a
// row in both tables and a higher bound in tvn_show_help.
const usage k_usages[6] = {
    {"--rsagen --keylen len --exp exp --ned rkey --nex puk --nxd prk --txt tkey --aes akey",
     "\t\tkeylen        : RSA key length:1024,2048,4096\n"
     "\t\texp           : Exponent of RSA:3,0x10001,0x1374B\n"
     "\t\tned           : RSA key file name\n"
     "\t\tnex           : RSA PUK file name\n"
     "\t\tnxd           : RSA PRVK file name\n"
     "\t\ttxt           : RSA key file with text format\n"
     "\t\taes           : AES key file without IV,KV series used only\n"},
    {"--keysig --rkey1 rsakey [--rkey2 ..][--rkey3 ..][--rkey4 ..] --ukey1 rsakey --skey rsakey "
     "--output sig-rsa-key",
     "\t\trkey1[2,3,4]  : root RSA public key for create keymax\n"
     "\t\tukey1         : user RSA public key for create keymax\n"
     "\t\tskey          : root RSA private key for signature keymax\n"
     "\t\toutput        : signatured keymax\n"},
    {"--keybnd --ukey file --rootkeymax file [--aeskey file] --output file",
     "\t\tukey       : user RSA key to be used for secure boot\n"
     "\t\trootkeymax : signatured keymax for secure boot\n"
     "\t\taeskey     : AES key to be used for secure boot\n"
     "\t\toutput     : keys package for secure boot\n"},
    {"--bootsig --input file --tvnuserkey file --output file ",
     "\t\tinput       : uboot image to be processed for normal or secure boot\n"
     "\t\ttvnuserkey  : torvane key package for secure boot\n"
     "\t\toutput      : signatured and encrypted uboot image\n"},
    {"--imgsig --input file --tvnuserkey file --output file",
     "\t\tinput      : image to be processed for secure boot\n"
     "\t\ttvnuserkey : torvane key package for secure boot\n"
     "\t\toutput     : signatured and encrypted kernel image\n"},
    {"--binsig --input file --tvnuserkey file --output file",
     "\t\tinput\t   : binary file to be processed for secure boot\n"
     "\t\ttvnuserkey : torvane key package for secure boot\n"
     "\t\toutput\t   : signatured and encrypted binary file\n"},
};

const struct option k_help_words[] = {
    {"rsagen", no_argument, nullptr, 0}, {"keysig", no_argument, nullptr, 0},
    {"keybnd", no_argument, nullptr, 0}, {"bootsig", no_argument, nullptr, 0},
    {"imgsig", no_argument, nullptr, 0}, {"binsig", no_argument, nullptr, 0},
    {nullptr, 0, nullptr, 0},
};

// The kernel turns an empty argument vector into one empty name; both get
// the tool's own name.
const char* program_name(int argc, char** argv) {
    if (argc > 0 && argv != nullptr && argv[0] != nullptr && argv[0][0] != '\0')
        return argv[0];
    return k_default_program;
}

} // namespace

// Prints the usage of one topic when the word after the command names it, else all of them. After
// "--help --keysig" the parser already stands past "--help", so the call here reads "--keysig",
// gets index 1 and shows that entry alone. The result is 0 even for an unknown topic.
int tvn_show_help(int argc, char** argv) {
    int selected = -1;
    if (argc > 2) {
        int index = -1;
        int c = getopt_long(argc, argv, "", k_help_words, &index);
        if (c == 0 && index >= 0 && index < 6)
            selected = index;
    }
    const char* program = program_name(argc, argv);
    // The date and time are those of compiling this source, so the line differs between builds.
    printf("\n\t%s Built on %s %s\n", k_banner, __DATE__, __TIME__);
    if (selected >= 0) {
        printf("\n\t%s %s\n%s\n", program, k_usages[selected].head, k_usages[selected].text);
    } else {
        for (const usage& u : k_usages)
            printf("\n\t%s %s\n%s", program, u.head, u.text);
    }
    return 0;
}

// Only std::bad_alloc becomes a result; any other exception passes through to the caller. The -1
// reaches the shell as status 255.
int tvn_run_handler(int (*handler)(int, char**), int argc, char** argv) {
    // The last resort for memory that cannot be had: the command fails with
    // its failure line, and the owners on the way out remove what it made.
    try {
        return handler(argc, argv);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int tvn_dispatch(int argc, char** argv) {
    if (argc < 2)
        return tvn_show_help(argc, argv);
    // Start the parser afresh, so that dispatch also works when called more
    // than once in one process.
    optind = 0;
    // Stays -1 when no word matches, which the range check below turns into the help slot.
    int command = -1;
    // The count of 2 limits the parser to argv[1], so the command's own options are not tried
    // against the command words. They stay in argv for the handler, which gets the full argc.
    int c = getopt_long(2, argv, "", k_commands, &command);
    // -1 means argv[1] is no option at all, such as "rsagen" without its dashes. An unknown option
    // gives '?' instead and goes to the help slot below.
    if (c == -1)
        return tvn_show_help(argc, argv);
    if (c != 0 || command < 0 || command >= k_command_count)
        command = k_help_index;
    int result = tvn_run_handler(k_handlers[command], argc, argv);
    if (result != 0) {
        // The help slot lines up with the null entry of k_commands, whose name is a null pointer
        // and must not reach printf.
        const char* word = command < k_command_count ? k_commands[command].name : "help";
        printf("%s %s fail[%d]!\n", program_name(argc, argv), word, result);
    }
    fflush(stdout);
    return result;
}

// A process status keeps only the low 8 bits, so a nonzero result that is a multiple of 256, such
// as 512, would read as success and becomes 1. Others are cut down: 6990 gives 78 and -1 gives
// 255. Different results can share a status; the failure line carries the full number.
int tvn_exit_status(int result) {
    if (result != 0 && (result & 0xFF) == 0)
        return 1;
    return result & 0xFF;
}
