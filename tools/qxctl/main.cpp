#include <unistd.h>

#include <csignal>
#include <iostream>

#include "cli.h"
#include "session.h"

int main(int argc, char** argv) {
    // A reader that goes away (`qxctl ... | head -1`) makes writes fail with
    // EPIPE instead of killing the tool: the run then ends as for any output
    // that cannot be written (exit 4), after the library's clean-up.
    std::signal(SIGPIPE, SIG_IGN);
    qxctl::StopSignals::Catch();
    qxctl::Io io{std::cout, std::cerr, std::cin, ::isatty(STDIN_FILENO) == 1, ::isatty(STDERR_FILENO) == 1};
    return qxctl::RunQxctl(argc, argv, io, ProcessLibCommand);
}
