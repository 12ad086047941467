#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "errors.h"
#include "interrupt.h"

namespace thin {
namespace {

bool write_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Removes the temporary file unless it was renamed into place.
class temporary_file {
 public:
  explicit temporary_file(const std::string& target) {
    const auto slash = target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    path_ = dir + "." + base + ".thin-XXXXXX";
    fd_ = mkstemp(path_.data());
    if (fd_ >= 0) set_file_to_remove_on_exit(path_.c_str());
  }
  ~temporary_file() {
    if (fd_ >= 0) close(fd_);
    if (!kept_ && !path_.empty()) {
      set_file_to_remove_on_exit(nullptr);
      unlink(path_.c_str());
    }
  }
  temporary_file(const temporary_file&) = delete;
  temporary_file& operator=(const temporary_file&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool close_file() {
    int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }
  void keep() {
    set_file_to_remove_on_exit(nullptr);
    kept_ = true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace

void write_output(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (path == "-") {
    if (interrupt_requested()) throw failure(exit_interrupted, "standard output", "cancelled");
    if (!write_all(STDOUT_FILENO, bytes))
      throw failure(exit_unwritable_output, "standard output", std::strerror(errno));
    return;
  }
  temporary_file tmp(path);
  if (tmp.fd() < 0) throw failure(exit_unwritable_output, path, std::strerror(errno));
  // A new file gets the usual permissions; a replaced one keeps its own.
  struct stat st = {};
  mode_t mode;
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(tmp.fd(), mode) != 0 || !write_all(tmp.fd(), bytes) || fsync(tmp.fd()) != 0 ||
      !tmp.close_file())
    throw failure(exit_unwritable_output, path, std::strerror(errno));
  if (interrupt_requested()) throw failure(exit_interrupted, path, "cancelled, nothing written");
  if (rename(tmp.path().c_str(), path.c_str()) != 0)
    throw failure(exit_unwritable_output, path, std::strerror(errno));
  tmp.keep();
}

}  // namespace thin
