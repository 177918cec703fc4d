/*
 * Wraps qtest helpers in functions that return their results by value. A test can make a
 * directory, run the program on paths inside it, then collect the output with read_dir, which
 * loads each entry through read_file.
 */
#include "run_tool.h"

#include <unistd.h>

#include <atomic>

#include "picture.h"

// The program never reads its standard input, so running it with /dev/null
// there (as run_quorvid does) changes nothing.
Tool_Run run_tool(const std::vector<std::string> &args) {
  const qtest::Run_Result r = qtest::run_quorvid(args);
  return Tool_Run{r.status, r.out, r.err};
}

std::filesystem::path make_temp_dir(const std::string &tag) {
  static std::atomic<int> serial{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("quorvid_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
  // Process id and counter keep concurrent callers apart, but ids get reused, so leftovers of an
  // earlier run are cleared first.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string read_file(const std::string &path) {
  std::string contents;
  qtest::read_file(path, &contents);
  return contents;
}

std::map<std::string, std::string> read_dir(const std::filesystem::path &dir) {
  std::map<std::string, std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    files[entry.path().filename().string()] = read_file(entry.path().string());
  return files;
}
