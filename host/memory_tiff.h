// libtiff over a file held in memory, its messages caught rather than
// printed: the reader and the writer of thin's TIFF pages, and the huge
// images' strip reader.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace thin {

class memory_tiff {
 public:
  // Reads `bytes` (which must outlive it), in place unless `mode` says
  // otherwise ("rm"). libtiff's process-wide handlers are silenced too:
  // Leptonica reads TIFF files through libtiff, and `thin` reports the
  // reasons itself.
  explicit memory_tiff(const std::vector<uint8_t>& bytes, const char* mode = "r");
  // Writes into bytes of its own, which grow as libtiff writes.
  memory_tiff();
  ~memory_tiff();  // closes the file, if open
  memory_tiff(const memory_tiff&) = delete;
  memory_tiff& operator=(const memory_tiff&) = delete;

  TIFF* get() const { return tif_; }
  // Closes the file, writing what libtiff still holds; false when that
  // fails. The written bytes are then complete.
  bool close();
  std::vector<uint8_t>& written() { return own_; }

  // libtiff's first error since the last `forget_errors`, or "" (without
  // the file name, which is "" here).
  const std::string& error() const { return error_; }
  void forget_errors() { error_.clear(); }
  // Every error libtiff gave, as it gave them.
  const std::vector<std::string>& every_error() const { return every_error_; }
  // Whether a write could not get the memory it needed.
  bool out_of_memory() const { return out_of_memory_; }

 private:
  void open(const char* mode);
  static memory_tiff& self(thandle_t h) { return *static_cast<memory_tiff*>(h); }
  static tmsize_t read(thandle_t h, void* to, tmsize_t n);
  static tmsize_t write(thandle_t h, void* from, tmsize_t n);
  static toff_t seek(thandle_t h, toff_t offset, int whence);
  static int close(thandle_t) { return 0; }
  static toff_t size(thandle_t h) { return self(h).bytes_->size(); }
  static int map(thandle_t h, void** base, toff_t* length);
  static void unmap(thandle_t, void*, toff_t) {}
  static int keep_error(TIFF*, void* user, const char*, const char* format, va_list args);
  static int ignore(TIFF*, void*, const char*, const char*, va_list) { return 1; }

  std::vector<uint8_t> own_;                   // what a writer writes
  const std::vector<uint8_t>* bytes_ = &own_;  // what it reads and seeks in
  bool writing_ = false;
  toff_t at_ = 0;
  TIFF* tif_ = nullptr;
  std::string error_;
  std::vector<std::string> every_error_;
  bool out_of_memory_ = false;
};

}  // namespace thin
