#pragma once
// vardek-migrations' command line: a command for each direction of each
// step and each fixup, help, and upgrade (every forward step from the
// database's version, after a backup).
#include <string>

namespace migrations {

// Parses argv and runs the chosen command; gives the exit status.
// default_datadir is --datadir's value when neither the option nor
// VARDEK_WEB_DATADIR gives one.
int run_command_line(int argc, char** argv, const std::string& default_datadir);

}  // namespace migrations
