/*
 * Gives libtiff a file made of a byte vector, through client callbacks that share one position. A
 * reader borrows the caller's bytes; a writer grows its own, and `bytes_` then points at them, so
 * seeking works alike for both. Errors are kept per object for the caller to ask for.
 */
#include "memory_tiff.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

namespace thin {

memory_tiff::memory_tiff(const std::vector<uint8_t>& bytes, const char* mode) : bytes_(&bytes) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  open(mode);
}

memory_tiff::memory_tiff() : writing_(true) { open("w"); }

memory_tiff::~memory_tiff() {
  if (tif_ != nullptr) TIFFClose(tif_);
}

void memory_tiff::open(const char* mode) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) throw std::bad_alloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, keep_error, this);
  TIFFOpenOptionsSetWarningHandlerExtR(options, ignore, nullptr);
  tif_ = TIFFClientOpenExt("", mode, this, read, write, seek, close, size, map, unmap, options);
  TIFFOpenOptionsFree(options);
}

bool memory_tiff::close() {
  if (tif_ == nullptr) return false;
  // TIFFClose returns nothing, so the flush before it is what can report a failed write.
  const bool flushed = TIFFFlush(tif_) == 1;
  TIFFClose(tif_);
  tif_ = nullptr;
  return flushed;
}

tmsize_t memory_tiff::read(thandle_t h, void* to, tmsize_t n) {
  memory_tiff& t = self(h);
  const std::vector<uint8_t>& bytes = *t.bytes_;
  if (n < 0 || t.at_ >= bytes.size()) return 0;
  const size_t k = std::min<size_t>(size_t(n), bytes.size() - size_t(t.at_));
  std::memcpy(to, bytes.data() + t.at_, k);
  t.at_ += k;
  return tmsize_t(k);
}

tmsize_t memory_tiff::write(thandle_t h, void* from, tmsize_t n) {
  memory_tiff& t = self(h);
  if (!t.writing_ || n < 0) return -1;
  // Writes may land inside earlier bytes or run past the end: at position 8 of 10 bytes, writing 4
  // grows the vector to 12. An exception must not unwind through libtiff's C code, so it becomes a
  // flag and -1.
  try {
    if (t.at_ + uint64_t(n) > t.own_.size()) t.own_.resize(size_t(t.at_) + size_t(n));
  } catch (const std::exception&) {
    t.out_of_memory_ = true;
    return -1;
  }
  std::memcpy(t.own_.data() + t.at_, from, size_t(n));
  t.at_ += uint64_t(n);
  return n;
}

toff_t memory_tiff::seek(thandle_t h, toff_t offset, int whence) {
  memory_tiff& t = self(h);
  // `toff_t` is unsigned: a negative offset wraps in the sum below and still moves back.
  const toff_t base = whence == SEEK_CUR ? t.at_ : whence == SEEK_END ? t.bytes_->size() : 0;
  t.at_ = base + offset;
  return t.at_;
}

// A reader's bytes are in memory already: libtiff may read them in place.
int memory_tiff::map(thandle_t h, void** base, toff_t* length) {
  memory_tiff& t = self(h);
  if (t.writing_) return 0;
  *base = const_cast<uint8_t*>(t.bytes_->data());
  *length = t.bytes_->size();
  return 1;
}

// Returning 1 keeps libtiff from going on to its process-wide handler.
int memory_tiff::keep_error(TIFF*, void* user, const char*, const char* format, va_list args) {
  memory_tiff& t = *static_cast<memory_tiff*>(user);
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  t.every_error_.emplace_back(text);
  if (!t.error_.empty()) return 1;
  t.error_ = text;
  // Client files are named "": libtiff's "name: what" becomes ": what".
  if (t.error_.rfind(": ", 0) == 0) t.error_.erase(0, 2);
  return 1;
}

}  // namespace thin
