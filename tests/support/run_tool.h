// Running the built program and handling the files it writes.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

struct Tool_Run {
  int status;          // exit status, -1 when killed by a signal
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs the quorvid binary with the given arguments.
Tool_Run run_tool(const std::vector<std::string> &args);

// A new empty directory under the system temp directory.
std::filesystem::path make_temp_dir(const std::string &tag);

// The whole file, or an empty string when it cannot be read.
std::string read_file(const std::string &path);

// Every file of a directory by name, with its contents.
std::map<std::string, std::string> read_dir(const std::filesystem::path &dir);
