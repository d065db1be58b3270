// Programs: this one's arguments, identity and path, and running others to
// their end.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tarn::platform {

// The program's arguments after its name, as UTF-8 (Windows: from the
// command line's UTF-16, not the ANSI code page's `argv`).
std::vector<std::string> program_arguments(int argc, char** argv);

// This process's id.
long current_process_id();

// The running program's own file, absolute; empty when the system does not
// say.
std::filesystem::path own_program_path();

// What a program said: its exit status (or -1 when it could not be run)
// and its output.
struct ProgramOutput {
  int status = -1;
  std::string out, err;
};

// Runs a program found in PATH with its arguments and nothing on its
// standard input, to its end or for at most `limit` (then killed, status
// -1). Output beyond 1 MiB per stream is dropped.
ProgramOutput run_program(const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace tarn::platform
