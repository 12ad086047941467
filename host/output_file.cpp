#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// Standard output, a pipe or a device: nothing to replace, so a cancel
// before the first byte is all that keeps it clean.
void write_stream(int fd, const std::string& name, const std::vector<uint8_t>& bytes) {
  if (interrupt_requested()) throw failure(exit_interrupted, name, "cancelled, nothing written");
  if (!write_all(fd, bytes)) throw failure(exit_unwritable_output, name, std::strerror(errno));
}

// Removes the temporary file unless it was renamed into place.
class temporary_file {
 public:
  explicit temporary_file(const std::string& target) {
    const auto slash = target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // Cut, so a name near the 255 bytes a file name may have still makes one.
    path_ = dir + "." + base.substr(0, 200) + ".thin-XXXXXX";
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
    write_stream(STDOUT_FILENO, "standard output", bytes);
    return;
  }
  struct stat st = {};
  const bool exists = stat(path.c_str(), &st) == 0;  // what a link names
  if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // A device, pipe or socket is written into: there is no file to replace,
    // and renaming over it would put a file where the device was.
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw failure(exit_unwritable_output, path, std::strerror(errno));
    try {
      write_stream(fd, path, bytes);
    } catch (...) {
      close(fd);
      throw;
    }
    if (close(fd) != 0) throw failure(exit_unwritable_output, path, std::strerror(errno));
    return;
  }
  // A link to a file stays a link: the file it names is the one replaced.
  std::string target = path;
  if (exists && S_ISREG(st.st_mode)) {
    if (char* real = realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  temporary_file tmp(target);
  if (tmp.fd() < 0) throw failure(exit_unwritable_output, path, std::strerror(errno));
  // A new file gets the usual permissions; a replaced one keeps its own.
  mode_t mode;
  if (exists && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  struct stat written = {};
  if (fchmod(tmp.fd(), mode) != 0 || !write_all(tmp.fd(), bytes) || fsync(tmp.fd()) != 0 ||
      fstat(tmp.fd(), &written) != 0 || !tmp.close_file())
    throw failure(exit_unwritable_output, path, std::strerror(errno));
  // Every write said it landed; the file on disk must say so too.
  if (uint64_t(written.st_size) != bytes.size())
    throw failure(exit_unwritable_output, path,
                  "the disk holds " + std::to_string(written.st_size) + " of the " +
                      std::to_string(bytes.size()) + " bytes written");
  if (interrupt_requested()) throw failure(exit_interrupted, path, "cancelled, nothing written");
  if (rename(tmp.path().c_str(), target.c_str()) != 0)
    throw failure(exit_unwritable_output, path, std::strerror(errno));
  tmp.keep();
}

bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa = {}, sb = {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace thin
