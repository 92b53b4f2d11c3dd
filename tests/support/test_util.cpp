/*
 * Implements the shared test helpers: temporary directories from mkdtemp that are removed
 * recursively, whole-file reading and writing, line splitting, in-order matching, and run_program.
 * run_program forks a child whose standard output and standard error go to pipes. The child gets
 * the parent's environment merged with the caller's entries, and an optional emulator prefix. The
 * parent drains both pipes with poll until each one closes, then reaps the child.
 */
#include "support/test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace upd::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "update-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, hence the writable buffer; a failure throws, so no
  // TempDir exists without a directory.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps removal failures from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Built by append: GCC 12 at -O3 warns falsely (-Wrestrict, -Warray-bounds)
// about `"/" + std::string(n, c)` in some inlining contexts.
std::string path_of_length(size_t length) { return std::string(1, '/').append(length - 1, 'p'); }

// "a\nb" gives {"a\n", "b"} and "a\n" gives {"a\n"}: each piece ends just after its '\n', or at
// the text's end.
std::vector<std::string> lines_with_ends(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

// Each element of part takes the first equal element after the previous match. Part {a, c} in {a,
// b, c} holds, {c, a} does not, and an empty part always holds.
bool is_subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  size_t at = 0;
  for (const std::string& p : part) {
    while (at < whole.size() && whole[at] != p) ++at;
    if (at == whole.size()) return false;
    ++at;
  }
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  // symlink_status makes a dangling symlink count as existing, and any error reads as false.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& cwd) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");

  // A cross build's programs run through the emulator that the test run
  // names (qemu-arm-static for the ARM build).
  std::vector<std::string> argv_store;
  const char* emulator = std::getenv("UPDATE_TEST_EMULATOR");
  // An empty variable counts as unset, so no emulator is prefixed.
  const bool emulated = emulator != nullptr && *emulator != '\0';
  if (emulated) argv_store.push_back(emulator);
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Parent variables go in first and caller entries override them.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    // A key "-NAME" with an empty value removes NAME: {"-HOME", ""} drops HOME.
    if (v.empty() && k.front() == '-') merged.erase(k.substr(1));  // "-NAME": unset
    else merged[k] = v;
  }
  std::vector<std::string> env_store;
  for (const auto& [k, v] : merged) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // argv and envp are built before the fork, so the child only duplicates and closes descriptors
  // and calls exec.
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Standard input comes from /dev/null, so the child never waits on the test's input.
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // Exit codes 126 (chdir failed) and 127 (exec failed) let the status tell these cases apart.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (emulated) ::execvpe(emulator, argv.data(), envp.data());
    else ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  RunResult r;
  // Waiting on both pipes at once keeps a child that fills one pipe from blocking while the parent
  // reads the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // End of file or an error closes that pipe, and the loop ends once both pipes are closed.
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by signal 9 reports 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace upd::test
