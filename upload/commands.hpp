#pragma once
// The command line of vardek-upload: run, record, send and binary.
namespace upload {

inline constexpr int exit_stored = 0;
inline constexpr int exit_refused = 1;
inline constexpr int exit_unreachable = 2;

// Parses the arguments, does what they say and gives the exit status.
int run_command_line(int argc, char** argv);

}  // namespace upload
