#pragma once
// vardek-db's command line: one table whose entries each declare a command
// (name, summary, options and arguments) and bind the action that runs on
// the parsed values. `help [COMMAND]` and a missing command show manuals.
#include <string>

namespace admin {

// Parses argv, runs the chosen command and gives the exit status: 0
// success, 1 reported error, 124 command-line error, 125 internal failure.
// default_datadir is --datadir's value when neither the option nor
// VARDEK_WEB_DATADIR gives one.
int run_command_line(int argc, char** argv, const std::string& default_datadir);

}  // namespace admin
