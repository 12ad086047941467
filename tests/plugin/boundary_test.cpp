// The plug-in as a host sees it: loaded with dlopen, reached through
// filter_plugin_lookup only.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "support/plugin_loader.h"
#include "thinning/filter_plugin.h"

namespace {

using testsupport::loaded_plugin;

// Each member is fetched by its name constant and cast to its function type. Only release comes
// through a call of its own, since it sits under the allocator type.
TEST(Boundary, EveryMemberIsThereAndAnswers) {
  loaded_plugin plugin;
  auto api = plugin.filter<thinning_get_api_version_fn>(kGetAPIVersion);
  auto name = plugin.filter<thinning_get_filter_name_fn>(kGetFilterName);
  auto group = plugin.filter<thinning_get_filter_group_name_fn>(kGetFilterGroupName);
  auto version = plugin.filter<thinning_get_filter_version_fn>(kGetFilterVersion);
  auto localize = plugin.filter<thinning_can_localize_fn>(kCanLocalize);
  auto formats = plugin.filter<thinning_get_supported_formats_fn>(kGetSupportedFormats);
  auto create = plugin.filter<thinning_create_filter_settings_fn>(kCreateFilterSettings);
  auto execute = plugin.filter<thinning_execute_filter_fn>(kExecuteFilter);
  auto core = plugin.filter<thinning_filter_core_fn>(kFilterCore);
  auto release = plugin.release();
  // A failed ASSERT_TRUE leaves the test at once, so no call below goes through a null pointer.
  ASSERT_TRUE(api && name && group && version && localize && formats && create && execute &&
              core && release);

  // The second round checks that the answers, and the text behind the returned names, hold on
  // repeated calls.
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(api(), 1020000);
    EXPECT_EQ(version(), 1000000);
    EXPECT_TRUE(localize());
    EXPECT_EQ(std::u16string(name()), u"Morfológiai vékonyítás");
    EXPECT_EQ(std::u16string(group()), u"Morfológiai (bináris) szűrők");
  }
  // The accented letters, code unit by code unit.
  EXPECT_EQ(std::u16string(name()),
            std::u16string(u"Morfol\u00F3giai v\u00E9kony\u00EDt\u00E1s"));
  EXPECT_EQ(std::u16string(group()),
            std::u16string(u"Morfol\u00F3giai (bin\u00E1ris) sz\u0171r\u0151k"));

  EXPECT_EQ(create(nullptr, true), 0);
  EXPECT_EQ(create(nullptr, false), 0);
  EXPECT_FALSE(execute(nullptr));
  EXPECT_FALSE(core(nullptr, 0, 0, 0, 0));
  // A non-null argument must be refused like the null one above, and the int behind it must stay
  // 0.
  int dummy = 0;
  EXPECT_FALSE(core(&dummy, 1, 2, 3, 4));
  EXPECT_EQ(dummy, 0);

  // The tree comes back as an integer location and goes back through the plug-in's own release, so
  // one library both allocates and frees it.
  const intptr_t tree = formats();
  release(reinterpret_cast<void*>(tree));
  release(nullptr);
}

TEST(Boundary, UnknownNamesGiveNull) {
  loaded_plugin plugin;
  // Both names must match exactly: case, a trailing space, an empty name, another type, or a real
  // member asked for under the wrong type each give null.
  const char* pairs[][2] = {
      {kThinningImageFilterType, "getapiversion"},
      {kThinningImageFilterType, "GetAPIVersion "},
      {kThinningImageFilterType, ""},
      {"FilterSpace.imagefilter", kGetAPIVersion},
      {"FilterSpace.ImageFilterBase", kGetAPIVersion},
      {kThinningAllocatorType, kGetAPIVersion},
      {kThinningImageFilterType, kReleaseArray},
      {"", ""},
  };
  for (auto& p : pairs) EXPECT_EQ(plugin.lookup(p[0], p[1]), nullptr) << p[0] << " / " << p[1];
  EXPECT_EQ(plugin.lookup(nullptr, kGetAPIVersion), nullptr);
  EXPECT_EQ(plugin.lookup(kThinningImageFilterType, nullptr), nullptr);
}

TEST(Boundary, LibraryExportsExactlyOneFunction) {
  const std::string command =
      "readelf --dyn-syms --wide '" + std::string(THINNING_PLUGIN_PATH) + "'";
  // The pipe is closed by pclose on every way out, including the ASSERT below.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string defined;
  int functions = 0;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    // Num: Value Size Type Bind Vis Ndx Name
    char num[32], value[32], type[32], bind[32], vis[32], ndx[32], sym[512] = "";
    // Six conversions are enough, because the skipped size is not counted and a row may have no
    // name. sym starts empty for that case.
    if (std::sscanf(line, "%31s %31s %*s %31s %31s %31s %31s %511s", num, value, type, bind, vis,
                    ndx, sym) < 6)
      continue;
    // UND rows are imports. The heading row passes this check, as "Num:" ends in a colon, and
    // drops out at the type test.
    if (std::string(ndx) == "UND" || std::string(num).back() != ':') continue;
    if (std::string(type) == "FUNC" || std::string(type) == "OBJECT" ||
        std::string(type) == "IFUNC") {
      // Exported variables are listed but not counted, so one would fail the comparison of names
      // while the count stays at 1.
      defined += std::string(sym) + " ";
      if (std::string(type) != "OBJECT") ++functions;
    }
  }
  EXPECT_EQ(defined, "filter_plugin_lookup ");
  EXPECT_EQ(functions, 1);
}

}  // namespace
