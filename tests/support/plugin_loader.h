// Loads the built plug-in with dlopen, as a host does, for boundary tests.
#pragma once

#include <string>

#include "thinning/filter_plugin.h"

namespace testsupport {

class loaded_plugin {
 public:
  explicit loaded_plugin(const std::string& path = THINNING_PLUGIN_PATH);
  ~loaded_plugin();
  loaded_plugin(const loaded_plugin&) = delete;
  loaded_plugin& operator=(const loaded_plugin&) = delete;

  void* lookup(const char* type, const char* member) const;
  // The member of "FilterSpace.ImageFilter" as a typed function pointer (null if absent).
  template <typename F>
  F filter(const char* member) const {
    return reinterpret_cast<F>(lookup(kThinningImageFilterType, member));
  }
  thinning_release_array_fn release() const {
    return reinterpret_cast<thinning_release_array_fn>(lookup(kThinningAllocatorType, kReleaseArray));
  }

 private:
  void* handle_ = nullptr;
  void* (*lookup_)(const char*, const char*) = nullptr;
};

}  // namespace testsupport
