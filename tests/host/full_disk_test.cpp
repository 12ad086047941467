// `thin` with a full disk: where the output goes, in /tmp, or in TMPDIR.
// Each run has a mount namespace of its own (unshare), in which a tiny
// tmpfs is mounted and filled, so nothing else on the machine sees it full.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "thin_process.h"

namespace hosttest {
namespace {

int line_count(const std::string& s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// Mounts a 64 KiB tmpfs at $1 and fills it but for 8 KiB, so a write gets
// some way before the disk is full, as on a real one; runs the rest of the
// arguments; lists what $1 then holds into $2. Exit 97: no tmpfs.
// When $1 is /tmp and the test's own folder lies in it (a build tree in
// /tmp), that folder's top is bound back over the tmpfs, so thin and the
// test's files stay in reach, and is left out of the listing.
constexpr char kFullDisk[] = R"(full=$1 listing=$2; shift 2
top=
case "$full:$listing" in /tmp:/tmp/*) top=${listing#/tmp/}; top=${top%%/*} ;; esac
if [ -n "$top" ]; then
  keep=$(mktemp -d /dev/shm/thin-test-XXXXXX) || exit 97
  mount --bind "/tmp/$top" "$keep" || exit 97
fi
mount -t tmpfs -o size=64k thin-test-full "$full" || exit 97
if [ -n "$top" ]; then
  mkdir "/tmp/$top" && mount --bind "$keep" "/tmp/$top" || exit 97
fi
head -c 57344 /dev/zero >"$full/filler" 2>/dev/null
"$@" REDIRECT
status=$?
(cd "$full" && find . -mindepth 1 -xdev | grep -vxF "./$top" | sort) >"$listing"
if [ -n "$top" ]; then umount "$keep" && rmdir "$keep"; fi
exit $status)";

thin_call with_a_full_disk(const std::string& full, const std::string& listing,
                           const std::vector<std::string>& args, const std::string& redirect) {
  std::string script = kFullDisk;
  script.replace(script.find("REDIRECT"), 8, redirect);
  std::vector<std::string> all{"--mount", "/bin/sh", "-c", script, "sh", full, listing, THIN_PATH};
  all.insert(all.end(), args.begin(), args.end());
  thin_call call{all};
  call.program = "/usr/bin/unshare";
  return call;
}

// Why no full disk can be made here, or "" when one can.
const std::string& why_no_full_disk() {
  static const std::string why = []() -> std::string {
    if (access("/usr/bin/unshare", X_OK) != 0) return "no /usr/bin/unshare (util-linux)";
    scratch_dir dir(std::filesystem::current_path().string());
    thin_call probe{{"--mount", "/bin/sh", "-c",
                     "mount -t tmpfs -o size=64k thin-test-probe \"$1\"", "sh", dir.path()}};
    probe.program = "/usr/bin/unshare";
    const thin_result r = run_thin(probe);
    return r.status == 0 ? std::string()
                         : "cannot mount a tmpfs in a mount namespace of its own (this takes root "
                           "or CAP_SYS_ADMIN): " +
                               r.err;
  }();
  return why;
}

// Isolated dots, many of which thinning keeps: G4 and PNG code them poorly,
// so each page's output is several times the 8 KiB left.
pix_ptr dots(int32_t width, int32_t height, uint32_t seed) {
  pix_ptr pix(pixCreate(width, height, 1));
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      uint32_t h = (uint32_t(x) * 73856093u) ^ (uint32_t(y) * 19349663u) ^ (seed * 83492791u);
      h ^= h >> 13;
      h *= 0x5bd1e995u;
      h ^= h >> 15;
      if (h % 9 == 0) pixSetPixel(pix.get(), x, y, 1);
    }
  return pix;
}

struct disk_case {
  const char* name;
  // Where the full disk is: "/tmp", or "full" in the test's own folder.
  const char* full;
  bool tmpdir_full;  // TMPDIR names the full disk
  // The arguments, given the test's own folder (which holds in.tif and in.png).
  std::function<std::vector<std::string>(const scratch_dir&)> args;
  const char* redirect;  // of thin's standard output, if any
  int status;
  // The result to check when thin succeeds: a file, or "" for standard output.
  const char* result;
  const char* reason;  // on failure, in the one line on standard error
};

const disk_case disk_cases[] = {
    // Staging in /tmp cut the pages short there, and the cut file was written.
    {"tmp_full_tiff_file", "/tmp", false,
     [](const scratch_dir& d) {
       return std::vector<std::string>{d / "in.tif", d / "out.tif"};
     },
     "", 0, "out.tif", ""},
    {"tmp_full_tiff_to_standard_output", "/tmp", false,
     [](const scratch_dir&) {
       return std::vector<std::string>{"-f", "tiff", "-", "-"};
     },
     "", 0, "", ""},
    {"tmp_full_tiff_batch", "/tmp", false,
     [](const scratch_dir& d) {
       return std::vector<std::string>{d / "in.tif", "-d", d / "out"};
     },
     "", 0, "out/in.tif", ""},
    {"tmpdir_full_tiff_file", "full", true,
     [](const scratch_dir& d) {
       return std::vector<std::string>{d / "in.tif", d / "out.tif"};
     },
     "", 0, "out.tif", ""},
    // The output's own disk full: nothing is left there but the filler.
    {"output_full_tiff_file", "full", false,
     [](const scratch_dir& d) {
       return std::vector<std::string>{d / "in.tif", d / "full/out.tif"};
     },
     "", 4, nullptr, "out.tif: No space left on device"},
    {"output_full_png_file", "full", false,
     [](const scratch_dir& d) {
       return std::vector<std::string>{d / "in.png", d / "full/out.png"};
     },
     "", 4, nullptr, "out.png: No space left on device"},
    {"output_full_tiff_batch", "full", false,
     [](const scratch_dir& d) {
       return std::vector<std::string>{d / "in.tif", d / "in.png", "-d", d / "full"};
     },
     "", 4, nullptr, "in.tif: No space left on device"},
    {"standard_output_full_tiff", "full", false,
     [](const scratch_dir& d) {
       return std::vector<std::string>{"-f", "tiff", d / "in.tif", "-"};
     },
     ">/dev/full", 4, nullptr, "standard output: No space left on device"},
    {"standard_output_full_png", "full", false,
     [](const scratch_dir& d) {
       return std::vector<std::string>{d / "in.png", "-"};
     },
     ">/dev/full", 4, nullptr, "standard output: No space left on device"},
};

void PrintTo(const disk_case& c, std::ostream* os) { *os << c.name; }

class FullDisk : public ::testing::TestWithParam<disk_case> {};

TEST_P(FullDisk, WhereTheOutputGoesIsExitFourWithNothingLeftElsewhereHarmless) {
  const disk_case& c = GetParam();
  if (!why_no_full_disk().empty()) GTEST_SKIP() << why_no_full_disk();
  // Not in /tmp, which one case covers with the full disk.
  scratch_dir dir(std::filesystem::current_path().string());
  std::vector<pix_ptr> pages;
  PIXA* pixa = pixaCreate(3);
  for (uint32_t i = 0; i < 3; ++i) {
    pages.push_back(dots(600, 400, i));
    pixaAddPix(pixa, pages.back().get(), L_CLONE);
  }
  ASSERT_EQ(pixaWriteMultipageTiff((dir / "in.tif").c_str(), pixa), 0);
  pixaDestroy(&pixa);
  write_pix(dir / "in.png", pages[0].get(), IFF_PNG);
  mkdir((dir / "full").c_str(), 0755);

  const std::string full = std::string(c.full) == "/tmp" ? "/tmp" : dir / "full";
  thin_call call = with_a_full_disk(full, dir / "listing", c.args(dir), c.redirect);
  call.stdin_path = dir / "in.tif";
  if (c.tmpdir_full) call.env["TMPDIR"] = full;
  const thin_result r = run_thin(call);
  ASSERT_NE(r.status, 97) << "no tmpfs: " << r.err;
  EXPECT_EQ(r.status, c.status) << r.err;

  if (c.status == 0) {
    EXPECT_EQ(r.err, "");
    std::string result = *c.result ? read_file(dir / c.result) : r.out;
    write_file(dir / "result.tif", result);
    expect_thinned_pages(dir / "result.tif", pages);
  } else {
    // A batch goes on after a failed file: each says why it failed.
    EXPECT_GE(line_count(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  if (full != "/tmp") {
    EXPECT_EQ(read_file(dir / "listing"), "./filler\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FullDisk, ::testing::ValuesIn(disk_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hosttest
