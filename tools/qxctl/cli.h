// Command-line front end: parses the arguments, runs one command in one
// library session and returns the process exit code.
#pragma once

#include "commands.h"

namespace qxctl {

// `entry` is the library's ProcessLibCommand; tests pass a stand-in.
int RunQxctl(int argc, const char* const* argv, Io& io, EntryPoint entry);

}  // namespace qxctl
