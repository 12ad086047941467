/* embed PLUGIN: a complete host in C. Loads the thinning plug-in, thins a
 * small picture written below and prints the result.
 *   cc $(pkg-config --cflags thinning) embed.c -o embed -ldl
 *   ./embed "$(pkg-config --variable=plugin thinning)" */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <thinning/filter_plugin.h>
#include <thinning/keys.h>

enum { W = 16, H = 7, STRIDE = (W + 7) / 8 };
static const char* picture[H] = {"................", ".##############.", ".##############.",
                                 ".##############.", ".##############.", ".##############.",
                                 "................"};

/* The wire format: int32 little-endian, strings as a count of UTF-16LE units. */
static uint8_t tree[2048]; /* ample for the tree below */
static size_t used = 4; /* after the size field */
static void put32(int32_t v) {
  for (int i = 0; i < 4; ++i) tree[used++] = (uint8_t)((uint32_t)v >> (8 * i));
}
static void put_text(const char* s) { /* ASCII only, enough for keys and numbers */
  put32((int32_t)strlen(s));
  for (; *s; ++s) tree[used++] = (uint8_t)*s, tree[used++] = 0;
}
/* A node; its `children` nodes must follow at once, depth first. */
static void node(const char* name, const char* value, int32_t children) {
  put_text(name), put_text(""), put_text(value), put32(children);
}
static void number(const char* name, long long v) {
  char s[24];
  snprintf(s, sizeof s, "%lld", v);
  node(name, s, 0);
}

int main(int argc, char** argv) {
  if (argc != 2) return fprintf(stderr, "usage: embed PLUGIN.so\n"), 2;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  void* sym = lib ? dlsym(lib, "filter_plugin_lookup") : NULL;
  if (!sym) return fprintf(stderr, "embed: %s\n", dlerror()), 3;
  void* (*lookup)(const char*, const char*);
  memcpy(&lookup, &sym, sizeof sym); /* POSIX: a function pointer from dlsym */
  thinning_create_filter_settings_fn create;
  thinning_execute_filter_fn execute;
  thinning_release_array_fn release;
  void* p[3] = {lookup(kThinningImageFilterType, kCreateFilterSettings),
                lookup(kThinningImageFilterType, kExecuteFilter),
                lookup(kThinningAllocatorType, kReleaseArray)};
  if (!p[0] || !p[1] || !p[2]) return fprintf(stderr, "embed: not the thinning plug-in\n"), 3;
  memcpy(&create, &p[0], sizeof p[0]), memcpy(&execute, &p[1], sizeof p[1]);
  memcpy(&release, &p[2], sizeof p[2]);

  /* One bit per pixel, leftmost in the high bit; 0 is the object. */
  uint8_t pixels[H][STRIDE];
  memset(pixels, 0xFF, sizeof pixels);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (picture[y][x] == '#') pixels[y][x / 8] &= (uint8_t)~(0x80 >> x % 8);
  int32_t total = 0, processed = 0, abort_cell = 0; /* progress and abort, ours */

  node("", "", 5); /* the root */
  node(kThinningKeyInputImage0, "", 10);
  node(kThinningKeyPinName, kThinningInputPin, 0);
  number(kThinningKeyWidth, W), number(kThinningKeyHeight, H), number(kThinningKeyStride, STRIDE);
  number(kThinningKeyPacked, 1), number(kThinningKeyInterleaved, 1);
  number(kThinningKeyChannelCount, 1), number(kThinningKeyPixelSize, 1);
  number(kThinningKeyData, (intptr_t)pixels); /* a memory location: intptr_t in decimal */
  node(kThinningKeyChannelsBitAllocation, "", 1), number(kThinningKeyChannelPrefix "0", 1);
  number(kThinningKeyFilteringIterationsLimit, 0); /* 0: down to the skeleton */
  number(kThinningKeyProcessingSize, (intptr_t)&total);
  number(kThinningKeyProcessingPtr, (intptr_t)&processed);
  number(kThinningKeyNCoreKillSignal, (intptr_t)&abort_cell);
  int32_t size = (int32_t)(used - 4);
  used = 0, put32(size), used = (size_t)size + 4;

  /* Silent: no dialog. Run_Local is absent, so the result replaces our pixels. */
  intptr_t settings = create(tree, true);
  if (settings == 0) return fprintf(stderr, "embed: CreateFilterSettings failed\n"), 1;
  const bool ok = execute((uint8_t*)settings);
  release((void*)settings); /* every buffer the plug-in hands out */
  if (!ok) return fprintf(stderr, "embed: ExecuteFilter failed\n"), 1;
  for (int y = 0; y < H; ++y, putchar('\n'))
    for (int x = 0; x < W; ++x) putchar(pixels[y][x / 8] & (0x80 >> x % 8) ? '.' : '#');
  dlclose(lib);
  return 0;
}
