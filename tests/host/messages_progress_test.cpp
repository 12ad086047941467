// thin's own text, in process: escaped names, grouped digits, the progress
// display's share, mark and fit to the terminal, the summary line.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "messages.h"
#include "progress.h"
#include "summary.h"

namespace thin {
namespace {

using namespace std::chrono_literals;

TEST(Escaped, ControlCharactersAndBadBytesNeverReachTheTerminal) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"scan.png", "scan.png"},
      {"Vékonyítás – 東京.png", "Vékonyítás – 東京.png"},  // valid UTF-8 stays
      {"a\nb", "a\\nb"},
      {"a\tb\rc", "a\\tb\\rc"},
      {"\x1b[2J", "\\x1b[2J"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b" "31m", "c1 \\xc2\\x9b31m"},  // CSI as a C1 character
      {"latin1 \xe9t\xe9", "latin1 \\xe9t\\xe9"},  // not UTF-8
      {"cut \xe6\x9d", "cut \\xe6\\x9d"},          // a sequence cut short
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.out;
}

TEST(Grouped, ThousandsAreSeparated) {
  const struct {
    int64_t n;
    const char* text;
  } cases[] = {{0, "0"},           {999, "999"},          {1000, "1,000"},
               {9000000, "9,000,000"}, {-1234, "-1,234"}, {INT32_MAX, "2,147,483,647"},
               {INT64_MIN, "-9,223,372,036,854,775,808"}};
  for (const auto& c : cases) EXPECT_EQ(grouped(c.n), c.text);
}

TEST(IterationShare, IsTheProcessedCellOverEightTimesTotal) {
  const struct {
    int32_t processed, total;
    std::optional<double> share;
  } cases[] = {
      {0, 0, std::nullopt},  // before the run sets total
      {5, -1, std::nullopt},
      {0, 100, 0.0},
      {400, 100, 0.5},
      {800, 100, 1.0},
      {900, 100, 1.0},  // never past a full bar
      {-7, 100, 0.0},
      // 8 x total past INT32_MAX: computed in 64 bits, not wrapped.
      {INT32_MAX / 2, 300'000'000, (INT32_MAX / 2) / 2.4e9},
      {INT32_MAX, 300'000'000, INT32_MAX / 2.4e9},
      {INT32_MAX, INT32_MAX, 0.125},
  };
  for (const auto& c : cases) {
    const auto got = iteration_share(c.processed, c.total);
    ASSERT_EQ(got.has_value(), c.share.has_value()) << c.processed << " of " << c.total;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.share) << c.processed << " of " << c.total;
    }
  }
}

// A huge image's cell climbs and then stays at INT32_MAX for the rest of the
// iteration: the share climbs with it and then holds, under 100%.
TEST(IterationShare, ASaturatedCellHoldsTheBarWhereItIs) {
  const int32_t total = 1'000'000'000;
  double last = 0;
  for (int64_t p = 0; p <= 8LL * total; p += 97'000'001) {
    const auto cell = static_cast<int32_t>(std::min<int64_t>(p, INT32_MAX));
    const double share = *iteration_share(cell, total);
    EXPECT_GE(share, last) << p;
    EXPECT_LE(share, 1.0) << p;
    last = share;
  }
  EXPECT_LT(last, 0.3);
}

TEST(ProgressLine, ShowsTheMarkTheTimeAndTheIterationsShare) {
  EXPECT_EQ(progress_line("scan.png", '/', 7s, 0.5, 80), "scan.png / 0:07, this iteration 50%");
  EXPECT_EQ(progress_line("scan.png", '-', 3725s, 1.0, 80),
            "scan.png - 1:02:05, this iteration 100%");
  EXPECT_EQ(progress_line("scan.png", '|', 0s, std::nullopt, 80), "scan.png | 0:00");
}

TEST(ProgressLine, FitsEveryWidthAndKeepsTheNamesEnd) {
  const std::string labels[] = {
      "a.png",
      std::string(180, 'x') + "-the-end.png",
      "répertoire/" + std::string(60, 'e') + "\xc3\xa9-fin.png",  // two bytes per é
  };
  for (const std::string& label : labels) {
    for (int columns = 1; columns <= 200; ++columns) {
      const std::string line = progress_line(label, '\\', 65s, 0.42, columns);
      EXPECT_LE(columns_of(line), static_cast<size_t>(std::max(columns - 1, 0)))
          << columns << ": " << line;
      EXPECT_NE(line.find('\n'), 0u);
      // Wide enough for a shortened name: it is cut at its start only.
      if (line.rfind("...", 0) == 0) {
        const std::string shown = line.substr(3, line.find(' ') - 3);
        EXPECT_GE(shown.size(), 5u) << columns << ": " << line;
        EXPECT_EQ(label.substr(label.size() - shown.size()), shown) << columns << ": " << line;
      }
      // The share is never shown without saying whose it is.
      if (line.find('%') != std::string::npos) {
        EXPECT_NE(line.find("\\ 1:05, this iteration 42%"), std::string::npos)
            << columns << ": " << line;
      }
      if (columns >= 50) {
        EXPECT_NE(line.find(" 1:05, this iteration 42%"), std::string::npos)
            << columns << ": " << line;
      }
    }
  }
  // A cut never splits a character: the result is still valid UTF-8.
  for (int columns = 20; columns < 90; ++columns) {
    const std::string line = progress_line(labels[2], '|', 1s, 0.1, columns);
    EXPECT_EQ(escaped(line), line) << columns;
  }
}

// The cells as the plug-in writes them over a run: the processed cell climbs
// to 8 x total within an iteration and starts again at the next, however
// many iterations there are. Each redraw shows the share of the iteration it
// sees, labelled as such, and nothing that would pass for the share of the
// whole run or for a count of iterations; the mark turns when work was
// reported since the last redraw.
TEST(ProgressDisplay, EachRedrawShowsOnlyWhatTheCellsTell) {
  const struct {
    int32_t processed, total;
    std::chrono::seconds elapsed;
    const char* line;
  } redraws[] = {
      {0, 0, 0s, "disk.png | 0:00"},  // before the run sets total
      {0, 1000, 0s, "disk.png | 0:00, this iteration 0%"},
      {5040, 1000, 1s, "disk.png / 0:01, this iteration 63%"},
      {3520, 1000, 2s, "disk.png - 0:02, this iteration 44%"},   // a later iteration
      {2080, 1000, 3s, "disk.png \\ 0:03, this iteration 26%"},  // and another
      {2080, 1000, 4s, "disk.png \\ 0:04, this iteration 26%"},  // nothing reported meanwhile
      {6560, 1000, 5s, "disk.png | 0:05, this iteration 82%"},
      {8000, 1000, 6s, "disk.png / 0:06, this iteration 100%"},
      {1000, 1000, 7s, "disk.png - 0:07, this iteration 12%"},  // the run's end: processed = total
  };
  progress_display display("disk.png");
  for (const auto& r : redraws)
    EXPECT_EQ(display.next(r.processed, r.total, r.elapsed, 80), r.line)
        << r.processed << " of " << r.total;
}

TEST(Summary, SaysWhatTheRunDid) {
  const struct {
    const char* what;
    file_report report;
    const char* line;
  } cases[] = {
      {"one page",
       {"scan.png", {{3000, 2000, std::nullopt}}, INT32_MAX, 15, 1.234, 9000000, 12345, {}},
       "scan.png: 3,000 x 2,000, no iteration limit, 15 cores, 1.23 s, object pixels 9,000,000 "
       "-> 12,345"},
      {"Otsu, one core, a limit",
       {"g.png", {{40, 24, 131}}, 3, 1, 0.5, 100, 40, {}},
       "g.png: 40 x 24, limit 3 iterations, Otsu threshold 131, 1 core, 0.50 s, object pixels "
       "100 -> 40"},
      {"a threshold given",
       {"g.png", {{40, 24, std::nullopt}}, INT32_MAX, 1, 0.5, 100, 40, 200},
       "g.png: 40 x 24, no iteration limit, threshold 200, 1 core, 0.50 s, object pixels 100 "
       "-> 40"},
      {"skeleton setting",
       {"s.png", {{4, 4, std::nullopt}}, 0, 2, 0, 16, 4, {}},
       "s.png: 4 x 4, skeleton limit (40 iterations), 2 cores, 0.00 s, object pixels 16 -> 4"},
      {"pages alike",
       {"p.tif", {{2480, 3508, std::nullopt}, {2480, 3508, std::nullopt}}, 1, 4, 2, 10, 5, {}},
       "p.tif: 2 pages of 2,480 x 3,508, limit 1 iteration, 4 cores, 2.00 s, object pixels 10 -> "
       "5"},
      {"pages of their own sizes and thresholds",
       {"p.tif", {{20, 9, 120}, {13, 5, std::nullopt}, {30, 12, 99}}, -1, 4, 0, 0, 0, {}},
       "p.tif: 3 pages: 20 x 9, 13 x 5, 30 x 12, limit -1 (no iteration), Otsu thresholds 120, "
       "-, 99, 4 cores, 0.00 s, object pixels 0 -> 0"},
      {"a name with a line break",
       {"two\nlines.png", {{1, 1, std::nullopt}}, INT32_MAX, 1, 0, 1, 1, {}},
       "two\\nlines.png: 1 x 1, no iteration limit, 1 core, 0.00 s, object pixels 1 -> 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_line(c.report), c.line) << c.what;
}

}  // namespace
}  // namespace thin
