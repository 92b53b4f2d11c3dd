// Shared test helpers: temporary directories, whole-file access, running
// the built programs as subprocesses.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace upd::test {

// A fresh directory, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// An absolute path of `length` characters: "/" and then 'p's.
std::string path_of_length(size_t length);

// The lines of `text`, each with its line end (the last one without, when
// the text does not end with one).
std::vector<std::string> lines_with_ends(const std::string& text);
// Whether `part` is `whole` with some of its elements left out, in order.
bool is_subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole);

std::string read_file(const std::string& path);
// Writes the file whole, creating its parent directories.
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);

struct RunResult {
  int status = -1;  // exit status (0..255), or 128 + signal
  std::string out;
  std::string err;
};

// Runs a program with arguments and extra environment variables, waits for
// it and collects its standard output and standard error. `cwd` empty: the
// test's working directory.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {},
                      const std::string& cwd = "");

}  // namespace upd::test
