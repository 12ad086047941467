// Where a copied or installed `thin` finds its plug-in: each case lays out a
// fresh tree around a copy of thin and asks it which plug-in it loaded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "thin_process.h"

namespace hosttest {
namespace {

namespace fs = std::filesystem;

// Plug-ins placed around the copy of thin at <dir>/bin/thin.
enum placed : unsigned {
  nothing = 0,
  beside = 1,     // <dir>/bin/libthinning.so, as in the build tree
  installed = 2,  // the configured library folder relative to bin/, as installed
  elsewhere = 4,  // <dir>/other/libthinning.so, named by the environment or --plugin
};

std::string beside_path(const scratch_dir& d) { return d / "bin/libthinning.so"; }
std::string installed_path(const scratch_dir& d) {
  return (fs::path(d / "bin") / THIN_PLUGIN_RELATIVE_DIR / "libthinning.so")
      .lexically_normal()
      .string();
}
std::string elsewhere_path(const scratch_dir& d) { return d / "other/libthinning.so"; }
std::string bogus_path(const scratch_dir& d) { return d / "bogus.so"; }  // not a library

using path_of = std::function<std::string(const scratch_dir&)>;

struct search_case {
  const char* name;
  unsigned plugins;
  std::optional<path_of> environment;  // THINNING_PLUGIN; unset when empty
  std::optional<path_of> option;       // --plugin
  path_of loaded;                      // the plug-in --about names; empty: none loads
  std::vector<path_of> tried;          // when none loads: every place the message names
  bool through_link = false;           // run thin through a link in another folder
};

const path_of none = [](const scratch_dir&) { return std::string(); };
const path_of empty_text = none;  // as a value of THINNING_PLUGIN

const search_case search_cases[] = {
    {"installed_layout", installed, {}, {}, installed_path, {}},
    {"build_layout", beside, {}, {}, beside_path, {}},
    {"beside_before_installed", beside | installed, {}, {}, beside_path, {}},
    {"through_a_link_the_real_folder", installed, {}, {}, installed_path, {}, true},
    {"environment_first", beside | installed | elsewhere, elsewhere_path, {}, elsewhere_path, {}},
    {"environment_that_fails_then_own_places", installed, bogus_path, {}, installed_path, {}},
    {"empty_environment_is_unset", nothing, empty_text, {}, none,
     {beside_path, installed_path}},
    {"nothing_loads_every_place_named", nothing, bogus_path, {}, none,
     {bogus_path, beside_path, installed_path}},
    {"option_wins", beside | installed | elsewhere, bogus_path, elsewhere_path, elsewhere_path, {}},
    {"option_is_the_only_place", beside | installed | elsewhere, elsewhere_path, bogus_path, none,
     {bogus_path}},
};

void PrintTo(const search_case& c, std::ostream* os) { *os << c.name; }

class PluginSearch : public ::testing::TestWithParam<search_case> {};

void copy_file(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

TEST_P(PluginSearch, FirstPlaceThatLoadsOrEveryPlaceNamed) {
  const search_case& c = GetParam();
  scratch_dir d;
  copy_file(THIN_PATH, d / "bin/thin");
  if (c.plugins & beside) copy_file(THINNING_PLUGIN_PATH, beside_path(d));
  if (c.plugins & installed) copy_file(THINNING_PLUGIN_PATH, installed_path(d));
  if (c.plugins & elsewhere) copy_file(THINNING_PLUGIN_PATH, elsewhere_path(d));
  write_file(bogus_path(d), "not a library");

  thin_call call{{"--about"}};
  call.program = d / "bin/thin";
  if (c.through_link) {
    fs::create_directories(d / "links");
    fs::create_symlink(d / "bin/thin", d / "links/thin");
    call.program = d / "links/thin";
  }
  call.env["THINNING_PLUGIN"] =
      c.environment ? std::optional((*c.environment)(d)) : std::optional<std::string>();
  if (c.option) call.args = {"--plugin", (*c.option)(d), "--about"};
  const thin_result r = run_thin(call);

  const std::string loaded = c.loaded(d);
  if (!loaded.empty()) {
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Plug-in:      " + loaded + "\n", 0), 0u) << r.out;
    return;
  }
  EXPECT_EQ(r.status, 5) << r.out;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.out, "");
  // Each place tried is named once with its reason; no other place is.
  for (const path_of& place : c.tried) {
    const std::string p = place(d);
    const std::string with_reason =
        c.tried.size() == 1 ? "thin: " + p + ": cannot load the plug-in: " : p + " (";
    const auto at = r.err.find(with_reason);
    ASSERT_NE(at, std::string::npos) << p << " missing from: " << r.err;
    EXPECT_EQ(r.err.find(p, at + with_reason.size()), std::string::npos)
        << p << " named twice: " << r.err;
  }
  for (const std::string& other :
       {beside_path(d), installed_path(d), elsewhere_path(d), bogus_path(d)}) {
    bool tried = false;
    for (const path_of& place : c.tried) tried = tried || place(d) == other;
    if (!tried) {
      EXPECT_EQ(r.err.find(other), std::string::npos) << other << " was not to be tried: " << r.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PluginSearch, ::testing::ValuesIn(search_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hosttest
