/*
 * Opens a shared library, finds its lookup function by name and forwards lookups to it, closing
 * the library on destruction.
 */
#include "support/plugin_loader.h"

#include <dlfcn.h>

#include <stdexcept>

namespace testsupport {

loaded_plugin::loaded_plugin(const std::string& path) {
  // RTLD_NOW makes an unresolved function fail here and not at its first call.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  lookup_ = reinterpret_cast<void* (*)(const char*, const char*)>(
      dlsym(handle_, "filter_plugin_lookup"));
  if (lookup_ == nullptr) throw std::runtime_error("no filter_plugin_lookup");
}

loaded_plugin::~loaded_plugin() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* loaded_plugin::lookup(const char* type, const char* member) const {
  return lookup_(type, member);
}

}  // namespace testsupport
