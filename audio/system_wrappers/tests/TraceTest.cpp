// The process-wide trace: references, the level filter, the callback and the line format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/system_wrappers/trace.h"

namespace webrtc {
namespace {

// Print runs inside Trace::Add on the calling thread, so these single-threaded tests need no lock.
struct Lines : TraceCallback {
  std::vector<std::string> lines;
  void Print(TraceLevel, const char* message, int length) override { lines.emplace_back(message, length); }
};

class TraceTest : public ::testing::Test {
 protected:
  TraceTest() {
    Trace::CreateTrace();
    Trace::SetTraceCallback(&lines);
  }
  // Undoes process-wide state that later tests would inherit; the body runs before lines is
  // destroyed, so the trace is not left pointing at it.
  ~TraceTest() override {
    Trace::SetTraceCallback(nullptr);
    Trace::SetLevelFilter(kTraceDefault);
    Trace::ReturnTrace();
  }
  Lines lines;
};

TEST_F(TraceTest, FilterFourteenKeepsOnlyTrouble) {
  // The filter is a bit mask: 14 is 2 + 4 + 8, and a level passes when it shares a bit with it.
  Trace::SetLevelFilter(14);
  const struct {
    TraceLevel level;
    bool passes;
  } cases[] = {{kTraceStateInfo, false}, {kTraceWarning, true}, {kTraceError, true}, {kTraceCritical, true},
               {kTraceApiCall, false},   {kTraceInfo, false}};
  for (const auto& c : cases) {
    lines.lines.clear();
    Trace::Add(c.level, kTraceVoice, 1, "x");
    EXPECT_EQ(lines.lines.size(), c.passes ? 1u : 0u) << c.level;
  }
}

TEST_F(TraceTest, LineFormatAndCut) {
  Trace::Add(kTraceWarning, kTraceVoice, 7, "Delete: %d references remain", 2);
  Trace::Add(kTraceError, kTraceAudioDevice, -1, "x");
  ASSERT_EQ(lines.lines.size(), 2u);
  EXPECT_EQ(lines.lines[0], "WARNING: VOICE(7): Delete: 2 references remain");
  EXPECT_EQ(lines.lines[1], "ERROR: AUDIO DEVICE(-1): x");

  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "\xc3\xa9";  // 1200 bytes of two-byte characters
  Trace::Add(kTraceError, kTraceVoice, 1, "%s", long_text.c_str());
  const std::string& cut = lines.lines.back();
  EXPECT_LE(cut.size(), kTraceMaxLineBytes);
  // One byte short is allowed: a two-byte character straddling the limit is dropped whole.
  EXPECT_GE(cut.size(), kTraceMaxLineBytes - 1);
  EXPECT_NE(static_cast<unsigned char>(cut.back()), 0xc3);  // no half character at the end
}

TEST_F(TraceTest, NothingWithoutAReferenceOrCallback) {
  // The fixture took one reference, so this call already brings the count to 0.
  Trace::ReturnTrace();
  Trace::ReturnTrace();  // beyond what was taken: stays at none
  EXPECT_EQ(Trace::References(), 0);
  Trace::Add(kTraceError, kTraceVoice, 1, "dropped");
  // One of these two is returned below, the other by the fixture's destructor.
  Trace::CreateTrace();
  Trace::CreateTrace();
  Trace::SetTraceCallback(nullptr);
  // References are held again, so this time the missing callback drops the line.
  Trace::Add(kTraceError, kTraceVoice, 1, "dropped");
  EXPECT_TRUE(lines.lines.empty());
  Trace::ReturnTrace();
}

}  // namespace
}  // namespace webrtc
