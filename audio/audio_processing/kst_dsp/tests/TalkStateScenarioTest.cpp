// The DSP control behind the system's echo canceller on a labelled conversation: silence, far
// end only, silence, near end only, silence. The speech likelihood follows the talker label,
// as the noise suppressor's would.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "audio/audio_processing/echo_path/echo_path.h"
#include "audio/audio_processing/kst_aec/kst_aec.h"
#include "audio/audio_processing/kst_dsp/kst_dsp_control.h"

namespace {

using echo_path::kFrame;
using echo_path::kRate;

// The values index the rows of counts and totals and are the segment numbers in the printed table,
// so a new segment also needs a larger first dimension there.
enum Segment { kSilent, kFarOnly, kNearOnly };

Segment SegmentAt(int sample) {
  const double t = static_cast<double>(sample) / kRate;
  if (t >= 2.0 && t < 7.0) return kFarOnly;
  if (t >= 9.0 && t < 14.0) return kNearOnly;
  return kSilent;
}

TEST(TalkStateScenario, FollowsWhoTalksWithTheCancellerInTheLoop) {
  const int samples = 16 * kRate;
  std::vector<std::int16_t> far = echo_path::SpeechLike(samples, 1234u);
  std::vector<std::int16_t> talker = echo_path::SpeechLike(samples, 98765u);
  // Each voice is zeroed outside its own segment, so the two never overlap and double talk is not
  // part of this scenario.
  for (int i = 0; i < samples; ++i) {
    if (SegmentAt(i) != kFarOnly) far[i] = 0;
    if (SegmentAt(i) != kNearOnly) talker[i] = 0;
  }
  const echo_path::Signals s = echo_path::MakeSignals({60, 60, 150}, std::move(far), std::move(talker));

  KstAecInstance* aec = nullptr;
  ASSERT_EQ(KstAec::Create(&aec), 0);
  ASSERT_EQ(KstAec_Init(aec, kRate, 48000), 0);
  KstDspControl* control = KstDspControl::Create();
  std::vector<std::int16_t> out(kFrame);
  // The columns are indexed directly by talk_state, so its values must stay within 0 to 4.
  int counts[3][5] = {};
  int totals[3] = {};
  // The far end is buffered before the same frame is cancelled, and the control runs last because
  // its error signal is the canceller's output.
  for (int at = 0; at + kFrame <= samples; at += kFrame) {
    KstAec_BufferFarend(aec, s.far.data() + at, kFrame);
    KstAec::Process(aec, s.near.data() + at, nullptr, out.data(), nullptr, kFrame, 60, 0);
    control->AnalyzeFarEnd(s.far.data() + at, kFrame);
    control->AnalyzeNearEnd(s.near.data() + at, kFrame);
    const Segment segment = SegmentAt(at);
    control->SetSpeechLikelihood(segment == kNearOnly ? 0.9f : 0.05f);
    control->ProcessError(out.data(), 60, 0, 0, false, kFrame);
    // Far-only frames count after their first second.
    if (segment == kFarOnly && at < 3 * kRate) continue;
    ++counts[segment][control->talk_state];
    ++totals[segment];
  }
  KstDspControl::Destroy(control);
  KstAec::Free(aec);
  for (int seg = 0; seg < 3; ++seg) {
    std::printf("segment %d:", seg);
    for (int st = 0; st < 5; ++st) std::printf(" %d", counts[seg][st]);
    std::printf(" of %d\n", totals[seg]);
  }
  // One far-end frame during near-end talk fails the test, while the other two segments may miss
  // on up to a fifth of their frames. The far-only total covers 3 s to 7 s, so the 80 percent is
  // taken over four seconds.
  EXPECT_EQ(counts[kNearOnly][FarEndTalk], 0);
  EXPECT_GT(counts[kFarOnly][FarEndTalk], 0.8 * totals[kFarOnly]);
  EXPECT_GT(counts[kSilent][Idle], 0.8 * totals[kSilent]);
}

}  // namespace
