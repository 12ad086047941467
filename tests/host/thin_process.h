// Runs the built `thin` as a separate process, as a user or a script does.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hosttest {

struct thin_result {
  int status = -1;  // exit code, or 128 + signal
  std::string out, err;
  double seconds = 0;
  long peak_kib = 0;  // the most memory the process had in use (maximum resident set)
};

struct thin_call {
  thin_call(std::vector<std::string> a) : args(std::move(a)) {}  // NOLINT: implicit on purpose
  std::vector<std::string> args;
  std::string program = THIN_PATH;  // another copy of thin, say
  std::string stdin_path = "/dev/null";
  // Set (or, with an empty optional, remove) variables of the environment.
  std::map<std::string, std::optional<std::string>> env;
  double timeout_seconds = 120;  // killed after this; status then 137
  bool stderr_terminal = false;  // standard error on a pseudo-terminal, as in a shell
  // When set, the address space thin may take, in bytes (through prlimit(1),
  // so the limit holds from its first instruction).
  std::optional<unsigned long long> address_space_limit;
  bool stdout_terminal = false;  // standard output on it (then `out` is what it received)
  int terminal_columns = 80;     // the pseudo-terminal's width when the run starts
};

// A running thin whose output goes to files, for signal tests.
class thin_process {
 public:
  thin_process(const thin_call& call, const std::string& scratch_dir);
  ~thin_process();
  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Changes the pseudo-terminal's width, as a resized window does.
  void resize_terminal(int columns) const;
  // What the pseudo-terminal received so far.
  const std::string& terminal_text();
  // Waits for the end (killing it after the time-out); `seconds` counts from this call.
  thin_result wait(double timeout_seconds);

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
  int terminal_ = -1;  // master side of the pseudo-terminal, when used
  long peak_kib_ = 0;
  bool stdout_terminal_ = false, stderr_terminal_ = false;
  std::string terminal_text_;
  bool done_ = false;
  void drain_terminal();
};

thin_result run_thin(const thin_call& call);
double now_seconds();
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
std::vector<std::string> entries_of(const std::string& dir);  // file names, sorted

// A fresh directory, removed with its contents by the destructor.
class scratch_dir {
 public:
  scratch_dir();
  explicit scratch_dir(const std::string& parent);  // in `parent` instead of the temporary folder
  ~scratch_dir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> entries() const;  // file names, sorted

 private:
  std::string path_;
};

}  // namespace hosttest
