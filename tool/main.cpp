#include "tool/handlers.h"

#include <cstdlib>

int main(int argc, char** argv) {
    // The command line alone decides what the tool does.
    unsetenv("POSIXLY_CORRECT");
    return tvn_exit_status(tvn_dispatch(argc, argv));
}
