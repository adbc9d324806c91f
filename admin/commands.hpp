#pragma once
// vardek-db's command line: one table whose entries each declare a command
// (name, summary, options and arguments) and bind the action that runs on
// the parsed values. `help [COMMAND]` and a missing command show manuals.
#include <string>

namespace admin {

// Parses argv, runs the chosen command and gives the exit status: 0
// success, 1 reported error, 124 command-line error, 125 internal failure.
// defaults.datadir is --datadir's value when neither the option nor
// VARDEK_WEB_DATADIR gives one; defaults.configdir is --configdir's.
struct Defaults {
  std::string datadir;
  std::string configdir;
};
int run_command_line(int argc, char** argv, const Defaults& defaults);

}  // namespace admin
