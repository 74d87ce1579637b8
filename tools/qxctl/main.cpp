/*
 * Hands arguments, standard streams and terminal checks to RunQxctl and returns its status.
 */
#include <unistd.h>

#include <iostream>

#include "cli.h"

int main(int argc, char** argv) {
    qxctl::Io io{std::cout, std::cerr, std::cin, ::isatty(STDIN_FILENO) == 1, ::isatty(STDERR_FILENO) == 1};
    return qxctl::RunQxctl(argc, argv, io, ProcessLibCommand);
}
