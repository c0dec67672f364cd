#include "tool/common/fileio.h"
#include "tool/handlers.h"

#include <cstdlib>

int main(int argc, char** argv) {
    // The command line alone decides what the tool does.
    unsetenv("POSIXLY_CORRECT");
    tvn_signals_init();
    return tvn_exit_status(tvn_dispatch(argc, argv));
}
