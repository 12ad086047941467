/*
 * Starts a program with posix_spawn under a chosen environment, memory limit and terminal, then
 * collects its exit status, output, run time and peak memory. The constructor returns while the
 * child runs; wait polls until it ends or the time-out passes, and the destructor kills and reaps
 * a child nobody waited for. Each output stream goes to a file in the scratch directory or to one
 * shared pseudo-terminal, whose text gathers in terminal_text_ at each drain. The scratch
 * directory must therefore last until wait has read the files.
 */
#include "thin_process.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace hosttest {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A file that is missing or cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

scratch_dir::scratch_dir() : scratch_dir(std::filesystem::temp_directory_path().string()) {}

scratch_dir::scratch_dir(const std::string& parent) {
  std::string pattern = (std::filesystem::absolute(parent) / "thin-test-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so pattern holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

scratch_dir::~scratch_dir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> scratch_dir::entries() const { return entries_of(path_); }

std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order; sorting lets callers compare with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

thin_process::thin_process(const thin_call& call, const std::string& scratch) {
  out_path_ = scratch + "/.stdout";
  err_path_ = scratch + "/.stderr";
  std::vector<std::string> argv_s{call.program};
  // With a limit of 1000000 the command becomes "/usr/bin/prlimit --as=1000000 -- program
  // args...". prlimit then executes the program in its own process, so pid_ still names the right
  // one for signals and waiting.
  if (call.address_space_limit)
    argv_s.insert(argv_s.begin(),
                  {"/usr/bin/prlimit", "--as=" + std::to_string(*call.address_space_limit), "--"});
  argv_s.insert(argv_s.end(), call.args.begin(), call.args.end());
  // These pointers reach into argv_s, which must not change from here until the spawn.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // An empty optional removes an inherited variable, while an empty string keeps it set to
  // nothing.
  for (const auto& [k, v] : call.env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> env_s;
  for (const auto& [k, v] : vars) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, call.stdin_path.c_str(), O_RDONLY, 0);
  if (call.stderr_terminal || call.stdout_terminal) {
    terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0)
      throw std::runtime_error("no pseudo-terminal");
    // Without O_NONBLOCK, drain_terminal would hang in read as soon as the child paused.
    fcntl(terminal_, F_SETFL, O_NONBLOCK);
    // Sized before the spawn, so the child sees the right width from its start.
    resize_terminal(call.terminal_columns);
  }
  stdout_terminal_ = call.stdout_terminal;
  stderr_terminal_ = call.stderr_terminal;
  if (call.stdout_terminal)
    posix_spawn_file_actions_addopen(&fa, 1, ptsname(terminal_), O_RDWR | O_NOCTTY, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (call.stderr_terminal) {
    posix_spawn_file_actions_addopen(&fa, 2, ptsname(terminal_), O_RDWR | O_NOCTTY, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
}

void thin_process::drain_terminal() {
  if (terminal_ < 0) return;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(terminal_, buf, sizeof buf);
    // No data yet, end of file and a closed far side all end the drain alike.
    if (n <= 0) break;
    terminal_text_.append(buf, static_cast<size_t>(n));
  }
}

thin_process::~thin_process() {
  if (terminal_ >= 0) close(terminal_);
  if (!done_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void thin_process::signal(int sig) const { kill(pid_, sig); }

void thin_process::resize_terminal(int columns) const {
  if (terminal_ < 0) return;
  winsize size = {};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  ioctl(terminal_, TIOCSWINSZ, &size);
}

const std::string& thin_process::terminal_text() {
  drain_terminal();
  return terminal_text_;
}

thin_result thin_process::wait(double timeout_seconds) {
  thin_result r;
  const double start = now_seconds();
  int status = 0;
  for (;;) {
    struct rusage usage = {};
    // WNOHANG makes this return 0 while the child runs; usage is filled in once it is reaped.
    const pid_t w = wait4(pid_, &status, WNOHANG, &usage);
    if (w == pid_) peak_kib_ = usage.ru_maxrss;
    drain_terminal();  // a full terminal buffer would stall the writer
    if (w == pid_) break;
    if (now_seconds() - start > timeout_seconds) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child is reaped, so its pid may be reused; this stops the destructor from killing a
  // stranger.
  done_ = true;
  r.seconds = now_seconds() - start;
  r.peak_kib = peak_kib_;
  // A child killed by SIGKILL (9) gives 128 + 9 = 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  drain_terminal();
  // With both streams on the terminal, out and err hold the same interleaved text.
  r.out = stdout_terminal_ ? terminal_text_ : read_file(out_path_);
  r.err = stderr_terminal_ ? terminal_text_ : read_file(err_path_);
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
  return r;
}

thin_result run_thin(const thin_call& call) {
  // stdout and stderr go to files in a directory of their own, so that tests
  // can count the files they expect in theirs.
  scratch_dir io;
  // Declared after io, so p is destroyed first and the child is gone before its directory is
  // removed.
  thin_process p(call, io.path());
  return p.wait(call.timeout_seconds);
}

}  // namespace hosttest
