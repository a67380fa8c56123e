#pragma once

namespace tolvane::cli {

// Marlet with arguments: --help, --version, or a command that runs without a window (and needs no
// display). Returns the exit status.
int run(int argc, char *argv[]);

} // namespace tolvane::cli
