// The message sinks: recorder, standard error, the default's fallback, and
// installing and restoring sinks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ui/message.h"

namespace FilterTemplate {
namespace {

// The guard installs the recorder, so ShowMessage lands in it. The repeated first text must appear
// twice, which a sink that merged equal messages would fail.
TEST(RecordingSink, KeepsEveryTextInOrderRepeatsIncluded) {
  recording_message_sink recorder;
  // Declared after the recorder and so destroyed before it, which takes the sink out of use while
  // it still exists.
  scoped_message_sink guard(recorder);
  ShowMessage(u"XmlToMyStruct - 0 - True");
  ShowMessage(u"second");
  ShowMessage(u"XmlToMyStruct - 0 - True");
  EXPECT_EQ(recorder.shown(),
            (std::vector<std::u16string>{u"XmlToMyStruct - 0 - True", u"second",
                                         u"XmlToMyStruct - 0 - True"}));
  recorder.clear();
  EXPECT_TRUE(recorder.shown().empty());
}

// Text 2 goes to the inner recorder alone. Text 3 reaching the outer one shows that the inner
// guard put back the sink it had displaced, not the default.
TEST(ScopedSink, NestedGuardsRestoreThePreviousSink) {
  recording_message_sink outer;
  recording_message_sink inner;
  {
    scoped_message_sink a(outer);
    ShowMessage(u"1");
    {
      scoped_message_sink b(inner);
      ShowMessage(u"2");
    }
    ShowMessage(u"3");
  }
  EXPECT_EQ(outer.shown(), (std::vector<std::u16string>{u"1", u"3"}));
  EXPECT_EQ(inner.shown(), (std::vector<std::u16string>{u"2"}));
}

TEST(ScopedSink, RestoresTheForcedStandardErrorSink) {
  // The earlier sink is kept because the test changes process-wide state and has to hand it back
  // at the end.
  message_sink* before = set_message_sink(nullptr);
  use_stderr_messages();
  {
    recording_message_sink recorder;
    scoped_message_sink guard(recorder);
    ShowMessage(u"recorded");
    EXPECT_EQ(recorder.shown().size(), 1u);
  }
  ::testing::internal::CaptureStderr();
  // The guard is gone by now, so this text must come out on standard error.
  ShowMessage(u"after");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "after\n");
  set_message_sink(before);
}

TEST(StderrSink, WritesOneUtf8Line) {
  stderr_message_sink sink;
  scoped_message_sink guard(sink);
  ::testing::internal::CaptureStderr();
  ShowMessage(u"Morfológiai (bináris) szűrők");
  // An empty text still makes a line, hence the second newline expected below.
  ShowMessage(u"");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Morfol\u00f3giai (bin\u00e1ris) sz\u0171r\u0151k\n\n");
}

TEST(Utf8, Conversions) {
  struct row {
    std::u16string in;
    std::string out;
  };
  // The rows cover sequences of one to four bytes: U+00E9 takes two, U+20AC three, U+1F600 four. A
  // lone surrogate becomes U+FFFD, the bytes EF BF BD, and its neighbour x survives. The NUL row
  // is built by count, since a literal would end at the NUL and give an empty string.
  const row rows[] = {
      {u"", ""},
      {u"A", "A"},
      {u"\u00e9", "\xc3\xa9"},
      {u"\u0151", "\xc5\x91"},
      {u"\u20ac", "\xe2\x82\xac"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},         // surrogate pair
      {std::u16string(1, char16_t(0xD800)) + u"x", "\xef\xbf\xbdx"},  // lone high
      {u"x" + std::u16string(1, char16_t(0xDC00)), "x\xef\xbf\xbd"},  // lone low
      {std::u16string(1, u'\0'), std::string(1, '\0')},
  };
  for (const row& r : rows) EXPECT_EQ(to_utf8(r.in), r.out) << r.out;
}

// Without a window (no display, or the UI module missing) the default sink
// writes to standard error rather than blocking.
TEST(DefaultSink, FallsBackToStandardErrorWithoutADisplay) {
  // Being set is enough to skip, even with an empty value, because getenv returns null just for an
  // unset variable.
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (std::getenv(v) != nullptr) GTEST_SKIP() << v << " is set: a window could open";
  message_sink* before = set_message_sink(nullptr);
  ::testing::internal::CaptureStderr();
  ShowMessage(u"XmlToMyStruct - 1 - False");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "XmlToMyStruct - 1 - False\n");
  set_message_sink(before);
}

// Four threads send 250 messages each, so a single lost one makes the count fall short of 1000.
TEST(RecordingSink, ConcurrentMessagesAreAllKept) {
  recording_message_sink recorder;
  scoped_message_sink guard(recorder);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 250; ++i) ShowMessage(u"m");
    });
  // Joining first means that no thread is still writing when the texts are counted.
  for (auto& th : threads) th.join();
  EXPECT_EQ(recorder.shown().size(), 1000u);
}

}  // namespace
}  // namespace FilterTemplate
