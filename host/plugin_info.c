/* plugin_info PLUGIN: loads the plug-in by path, as a host does, and prints
 * its identity. Written in C from the boundary header alone. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "thinning/filter_plugin.h"

/* Prints a NUL-terminated UTF-16 text as UTF-8. */
static void print_utf16(const THINNING_CHAR16* s) {
  for (; *s; ++s) {
    unsigned long c = *s;
    /* The text ends in NUL, so s[1] can be read here: at worst it is the NUL, which fails the
       range test. An unpaired surrogate is not joined and goes out in the three-byte form below. */
    if (c >= 0xD800 && c < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
      /* D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, printed as F0 9F 98 80. */
      c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
      ++s;
    }
    if (c < 0x80) {
      putchar((int)c);
    } else if (c < 0x800) {
      /* The shift binds tighter than the bar: 0xE9 gives C3, then A9. */
      putchar((int)(0xC0 | c >> 6));
      putchar((int)(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      putchar((int)(0xE0 | c >> 12));
      putchar((int)(0x80 | (c >> 6 & 0x3F)));
      putchar((int)(0x80 | (c & 0x3F)));
    } else {
      putchar((int)(0xF0 | c >> 18));
      putchar((int)(0x80 | (c >> 12 & 0x3F)));
      putchar((int)(0x80 | (c >> 6 & 0x3F)));
      putchar((int)(0x80 | (c & 0x3F)));
    }
  }
}

/* Exit codes: 0 when the identity was printed, 2 for a wrong call, 3 when the library or an
   operation cannot be had. */
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PLUGIN.so\n", argv[0]);
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "%s: cannot load: %s\n", argv[1], dlerror());
    return 3;
  }
  /* ISO C has no cast between object and function pointers; copy the bits, as POSIX allows. */
  void* (*lookup)(const char*, const char*) = NULL;
  void* sym = dlsym(lib, "filter_plugin_lookup");
  memcpy(&lookup, &sym, sizeof sym);
  /* A failed dlsym gives null, and copying its bits leaves `lookup` null, so this one test covers
     both. */
  if (!lookup) {
    fprintf(stderr, "%s: no filter_plugin_lookup\n", argv[1]);
    return 3;
  }
/* Needs `lookup` in scope and a function pointer variable as wide as void*. The do-while makes
   each use a single statement. */
#define LOOKUP(var, member)                                   \
  do {                                                        \
    void* p_ = lookup(kThinningImageFilterType, member);      \
    memcpy(&var, &p_, sizeof p_);                             \
  } while (0)
  thinning_get_api_version_fn api = NULL;
  thinning_get_filter_name_fn name = NULL;
  thinning_get_filter_group_name_fn group = NULL;
  thinning_get_filter_version_fn version = NULL;
  thinning_can_localize_fn localize = NULL;
  LOOKUP(api, kGetAPIVersion);
  LOOKUP(name, kGetFilterName);
  LOOKUP(group, kGetFilterGroupName);
  LOOKUP(version, kGetFilterVersion);
  LOOKUP(localize, kCanLocalize);
  /* All five are tested before the first is called, so a missing one leaves standard output empty. */
  if (!api || !name || !group || !version || !localize) {
    fprintf(stderr, "%s: an identity operation is missing\n", argv[1]);
    return 3;
  }
  printf("API version:  %d\n", (int)api());
  printf("Name:         ");
  print_utf16(name());
  printf("\nGroup:        ");
  print_utf16(group());
  printf("\nVersion:      %d\n", (int)version());
  printf("Localisable:  %s\n", localize() ? "yes" : "no");
  /* Closed last, because the functions and the texts they return may lie inside the library. */
  dlclose(lib);
  return 0;
}
