/*
 * Loads a filter library at run time and drives it to thin a 1-bit image in place, trading
 * settings with it as marshalled trees. A `library` resolves its entry points through one lookup
 * function, and `thin` first has the settings completed, then adds the addresses of its progress
 * cells and executes. Execution happens on a second thread while the caller's thread polls those
 * cells, reports progress and can ask for an abort. Separate helpers build the bitmap, convert
 * iteration limits, find the library's path, poll a pipe and plan how much of an area a preview
 * must thin.
 */
#include "thinning_library.h"

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

#include "../host_tree.h"
#include "thinning/filter_plugin.h"
#include "thinning/keys.h"
#include "tree/utf.h"
#include "tree/xml_node.h"

namespace gimp_thinning {

using FilterSpace::xml_node;
namespace keys = FilterSpace::keys;

namespace {

std::string utf8(const char16_t* s) { return s ? FilterSpace::text_to_utf8(s) : std::string(); }

// The cells the plug-in publishes into and reads; each on its own.
struct cells {
  // `processed` and `total` are read by the polling loop and `abort` is written by it. Their
  // addresses go into the settings tree, so the struct has to outlive the worker thread.
  int32_t processed = 0;
  int32_t total = 0;
  int32_t abort = 0;
};

}  // namespace

bitmap make_bitmap(int64_t width, int64_t height) {
  if (width < 1 || height < 1)
    throw error("the image has no pixels (" + std::to_string(width) + " × " +
                std::to_string(height) + ")");
  if (width * height > INT32_MAX)
    throw error("the image is too large: " + std::to_string(width) + " × " +
                std::to_string(height) + " pixels, the thinning plug-in takes at most " +
                std::to_string(INT32_MAX));
  bitmap b;
  b.width = static_cast<int32_t>(width);
  b.height = static_cast<int32_t>(height);
  // Rounds up to whole bytes: a width of 10 gives 17 / 8 = 2 bytes, the last 6 bits being padding.
  b.stride = static_cast<int32_t>((width + 7) / 8);
  const size_t size = static_cast<size_t>(b.stride) * static_cast<size_t>(b.height);
  b.bits.reset(new uint8_t[size]);
  // All ones means background everywhere, padding included, so a caller only has to clear the bits
  // of object pixels.
  std::memset(b.bits.get(), 0xFF, size);
  return b;
}

// 0 passes through unchanged, since the tree's limit uses the same value for the skeleton setting.
int32_t limit_from_iterations(int32_t iterations) {
  return iterations < 0 ? INT32_MAX : iterations;
}

int32_t iterations_from_limit(int32_t limit) { return limit == INT32_MAX ? -1 : limit; }

// The zero timeout makes poll return at once. POLLHUP and POLLERR are reported without being
// requested, so a closed pipe counts too.
bool pipe_speaks(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

std::string library_beside_executable(const char* file) {
  std::string self(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0) return file;
  // readlink writes no terminator, so the length it returns sets the string's end.
  self.resize(static_cast<size_t>(n));
  const size_t slash = self.rfind('/');
  // For "/a/b/prog" the last slash is at 4 and the first 5 characters, "/a/b/", are kept. Without
  // a slash, npos + 1 wraps to 0 and the bare file name remains.
  return self.substr(0, slash + 1) + file;
}

library::library(const std::string& path) : path_(path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    throw error("cannot load the thinning plug-in: " + std::string(why ? why : path));
  }
  void* sym = dlsym(handle_, "filter_plugin_lookup");
  if (sym == nullptr) {
    dlclose(handle_);
    throw error(path + " is not a filter plug-in: it has no filter_plugin_lookup");
  }
  lookup_ = reinterpret_cast<void* (*)(const char*, const char*)>(sym);
  // Looks up what `thin` needs now, so an unsuitable library fails here and not in the middle of a
  // run. A throwing constructor never reaches the destructor, hence the dlclose by hand.
  try {
    for (const char* op : {kCreateFilterSettings, kExecuteFilter})
      member(kThinningImageFilterType, op);
    member(kThinningAllocatorType, kReleaseArray);
  } catch (...) {
    dlclose(handle_);
    throw;
  }
}

library::~library() { dlclose(handle_); }

void* library::member(const char* type, const char* name) const {
  void* p = lookup_(type, name);
  if (p == nullptr) throw error(path_ + " lacks the operation " + type + "." + name);
  return p;
}

std::string library::name() const {
  // Uses `lookup_` directly because `member` would throw, and a missing name is allowed.
  const auto get = reinterpret_cast<thinning_get_filter_name_fn>(
      lookup_(kThinningImageFilterType, kGetFilterName));
  return get ? utf8(get()) : std::string();
}

std::string library::group() const {
  const auto get = reinterpret_cast<thinning_get_filter_group_name_fn>(
      lookup_(kThinningImageFilterType, kGetFilterGroupName));
  return get ? utf8(get()) : std::string();
}

run_result library::thin(bitmap& image, int32_t limit, const progress_fn& progress) const {
  const auto create = reinterpret_cast<thinning_create_filter_settings_fn>(
      member(kThinningImageFilterType, kCreateFilterSettings));
  const auto execute = reinterpret_cast<thinning_execute_filter_fn>(
      member(kThinningImageFilterType, kExecuteFilter));
  const auto release =
      reinterpret_cast<thinning_release_array_fn>(member(kThinningAllocatorType, kReleaseArray));

  xml_node root;
  host_tree::add_input_descriptor(root, image.width, image.height, image.stride, image.bits.get());
  // The result goes into our own buffer: nothing of the plug-in's to free.
  root.XmlSetChildValueByName(keys::RunLocal, 1);
  root.XmlSetChildValueByName(keys::FilteringIterationsLimit, limit);
  const FilterSpace::marshalled_ptr request(root.XML_Tree_Marshal());

  const intptr_t created = create(request.get(), true);
  if (created == 0)
    throw error(
        "the thinning plug-in could not complete the settings (CreateFilterSettings gave 0)");
  // The tree is built from the returned array before that array is released; the order must stay.
  const auto settings = std::make_unique<xml_node>(reinterpret_cast<const uint8_t*>(created));
  release(reinterpret_cast<void*>(created));

  host_tree::descriptor out;
  if (!host_tree::read_descriptor(*settings, keys::OutputImage0, out) || out.width != image.width ||
      out.height != image.height || out.stride < image.stride || out.data == 0)
    throw error("the thinning plug-in's settings have no output image matching the input");
  // The same address means the library works straight in the image's buffer; otherwise the result
  // is copied back at the end and the foreign buffer released.
  const bool own_output = out.data != reinterpret_cast<intptr_t>(image.bits.get());
  struct output_release {
    thinning_release_array_fn release;
    intptr_t data;
    ~output_release() {
      if (data != 0) release(reinterpret_cast<void*>(data));
    }
  } release_at_end{release, own_output ? out.data : 0};

  cells c;
  host_tree::set_location(*settings, keys::ProcessingSize, &c.total);
  host_tree::set_location(*settings, keys::ProcessingPtr, &c.processed);
  host_tree::set_location(*settings, keys::NCoreKillSignal, &c.abort);
  settings->XmlSetChildValueByName(keys::NCoreEnabled, 1);
  // Marshalled only after the cell addresses are set, since the worker is given this form and not
  // the tree.
  const FilterSpace::marshalled_ptr run(settings->XML_Tree_Marshal());

  // The caller's thread stays free for its own world (GIMP's wire is not
  // to be used from two threads), so the plug-in works on a second one.
  std::atomic<bool> done{false};
  bool ok = false;
  // Joined on every way out, so a throwing callback cannot leave it running.
  std::jthread worker([&] {
    // `ok` is a plain bool: the release store after it, and the join, make it visible to the
    // calling thread.
    ok = execute(run.get());
    done.store(true, std::memory_order_release);
  });
  bool aborted = false;
  int iteration = 1;
  uint32_t last = 0;
  while (!done.load(std::memory_order_acquire)) {
    const int32_t total = std::atomic_ref<int32_t>(c.total).load();
    // Read as unsigned because the count can pass INT32_MAX: a total of 300,000,000 climbs to
    // 2,400,000,000.
    const auto processed = static_cast<uint32_t>(std::atomic_ref<int32_t>(c.processed).load());
    double fraction = 0;
    if (total > 0) {
      // The count restarts with each iteration and climbs to 8 × total.
      if (processed < last) ++iteration;
      last = processed;
      fraction = std::min(1.0, static_cast<double>(processed) / (8.0 * total));
    }
    // After an abort the callback is not asked again, but the loop waits until the worker has
    // returned, as it may still be using the buffers and cells.
    if (!aborted && progress && progress(iteration, fraction)) {
      aborted = true;
      std::atomic_ref<int32_t>(c.abort).store(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  worker.join();
  // Tested before `ok`, so a false from an aborted execution is not reported as a failure.
  if (aborted) return run_result::aborted;
  if (!ok) throw error("the thinning plug-in failed to thin the image (ExecuteFilter gave false)");

  if (own_output) {
    const auto* src = reinterpret_cast<const uint8_t*>(out.data);
    // Copied row by row because the output's stride may be wider than the image's.
    for (int32_t y = 0; y < image.height; ++y)
      std::memcpy(image.bits.get() + static_cast<size_t>(y) * image.stride,
                  src + static_cast<size_t>(y) * out.stride, static_cast<size_t>(image.stride));
  }
  return run_result::thinned;
}

preview_plan plan_preview(const rect& area, const rect& shown, int32_t limit, int64_t whole_pixels,
                          int32_t max_margin) {
  if (static_cast<int64_t>(area.width) * area.height <= whole_pixels) return {area, true};
  // The skeleton setting stops after 40 iterations; no limit, never.
  const int64_t iterations = limit == INT32_MAX ? INT64_MAX : limit == 0 ? 40 : std::max(limit, 0);
  // Guards the multiplication: without a limit the needed margin stays at INT64_MAX, which no real
  // margin reaches.
  const int64_t needed = iterations > INT64_MAX / 8 ? INT64_MAX : 8 * iterations;
  // With `max_margin` 320, a limit of 10 needs and gets 80 pixels, while a limit of 100 needs 800
  // and gets 320.
  const int64_t margin = std::min<int64_t>(needed, std::max(max_margin, 0));
  const auto grow = [&](int64_t from, int64_t to, int64_t lo, int64_t hi, bool& exact) {
    const int64_t a = std::max(lo, from - margin), b = std::min(hi, to + margin);
    // A side is exact if it reaches the area's edge or has the full margin. With 800 needed and
    // 320 given, a shown part starting at 200 in an area from 0 is exact on that side, one
    // starting at 1000 is not. One inexact side clears the flag for both axes.
    exact = exact && (a == lo || from - a >= needed) && (b == hi || b - to >= needed);
    return std::pair{a, b};
  };
  bool exact = true;
  const int64_t right = static_cast<int64_t>(area.x) + area.width;
  const int64_t bottom = static_cast<int64_t>(area.y) + area.height;
  const auto [x0, x1] = grow(std::max<int64_t>(shown.x, area.x),
                             std::min<int64_t>(static_cast<int64_t>(shown.x) + shown.width, right),
                             area.x, right, exact);
  const auto [y0, y1] =
      grow(std::max<int64_t>(shown.y, area.y),
           std::min<int64_t>(static_cast<int64_t>(shown.y) + shown.height, bottom), area.y, bottom,
           exact);
  return {{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
           static_cast<int32_t>(y1 - y0)},
          exact};
}

}  // namespace gimp_thinning
