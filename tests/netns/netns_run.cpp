// Runs a command in a network namespace of its own (see netns.h): the
// launcher of the script tests that use port 9999.
// Usage: netns_run COMMAND [ARG...]
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "netns.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: netns_run COMMAND [ARG...]\n");
        return 2;
    }
    vant::enter_own_network();
    execvp(argv[1], argv + 1);
    fprintf(stderr, "netns_run: cannot run %s: %s\n", argv[1], strerror(errno));
    return 127;
}
