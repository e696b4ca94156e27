/*
 * Each sample goes through Feed, where the subclass's Classify turns raw values into a severity
 * and Update decides whether the reported state follows. The base class holds the current state,
 * the pending one and its run length, so the classifiers hold only thresholds and, in one case,
 * the previous sample. Counters per severity build up beside that state until CollectChanges or
 * ClearCounters zeroes those for warning and error.
 */
#include "voice/api/AlarmCalculators.h"

#include <cmath>

#include "voice/client/EventRecord.h"

namespace OVConferenceClient {

// Row i stands for a burstiness of i * 0.05, from 0 to 1. Neither limit rises from one row to the
// next, so burstier loss raises the alarm sooner.
const NetworkThresholdTable& DefaultNetworkThresholds() {
  static const NetworkThresholdTable table = {{
      {0.053f, 0.200f}, {0.051f, 0.200f}, {0.050f, 0.200f}, {0.049f, 0.200f}, {0.048f, 0.200f},
      {0.047f, 0.200f}, {0.046f, 0.200f}, {0.045f, 0.200f}, {0.044f, 0.200f}, {0.042f, 0.200f},
      {0.041f, 0.195f}, {0.039f, 0.183f}, {0.038f, 0.172f}, {0.038f, 0.165f}, {0.038f, 0.158f},
      {0.038f, 0.153f}, {0.038f, 0.148f}, {0.036f, 0.143f}, {0.035f, 0.137f}, {0.033f, 0.132f},
      {0.032f, 0.127f},
  }};
  return table;
}

AlarmCalculator::AlarmCalculator(uint32_t alarmType, uint32_t acquire, uint32_t release,
                                 const NetworkThresholdTable& thresholds)
    : alarmType_(alarmType), acquire_(acquire), release_(release), thresholds_(thresholds) {
  for (uint32_t s = 0; s < 3; ++s) {
    records_[s].alarmType = static_cast<uint8_t>(alarmType);
    records_[s].severity = static_cast<uint8_t>(s);
  }
}

// Only the hysteresis state restarts; the counters in records_ stay until ClearCounters.
void AlarmCalculator::Reset() {
  current_ = pending_ = pendingCount_ = 0;
}

uint32_t AlarmCalculator::Feed(const float* values, size_t count) {
  bool discard = false;
  const uint32_t severity = Classify(values, count, discard);
  // A discarded sample neither extends nor breaks a run, and adds nothing to the duration.
  if (discard) return current_;
  return Update(severity);
}

// The pending level is the one nearest to the current state seen during the run, so a change goes
// no further than every sample in it supports. With current 0 and acquire 3, the samples 2, 1, 2
// give pending 2, 1, 1 and counts 1, 2, 3, and the state becomes 1, not 2. A sample equal to the
// current state, or on its other side, ends the run.
uint32_t AlarmCalculator::Update(uint32_t s) {
  uint32_t& c = current_;
  uint32_t& p = pending_;
  uint32_t& n = pendingCount_;
  if (s == c) {
    p = c;
    n = 1;
  } else if (p == c) {
    p = s;
    n = 1;
  } else if (p > c) {  // a worsening is pending
    if (s >= p) {
      ++n;
    } else if (s > c) {
      p = s;
      ++n;
    } else {
      p = s;
      n = 1;
    }
  } else {  // an improvement is pending
    if (s <= p) {
      ++n;
    } else if (s < c) {
      p = s;
      ++n;
    } else {
      p = s;
      n = 1;
    }
  }
  if ((s > c && n >= acquire_) || (s < c && n >= release_)) {
    c = p;
    n = 1;
    // Update is public and takes any number, so the index is checked before the record is touched.
    if (p < records_.size()) ++records_[p].changes;
  }
  // Counts samples spent in the state as it stands after this update, so the sample that completes
  // a change counts for the new state.
  if (c < records_.size()) ++records_[c].duration;
  return c;
}

bool AlarmCalculator::HasChanges() const {
  return records_[kSeverityWarning].changes != 0 || records_[kSeverityError].changes != 0;
}

// A severity with no change is not listed even if its duration has grown, yet clear zeroes both
// records. Normal's record is neither listed nor cleared.
void AlarmCalculator::CollectChanges(std::vector<SeverityRecord>& list, bool clear) {
  for (uint32_t s : {kSeverityWarning, kSeverityError}) {
    if (records_[s].changes != 0) list.push_back(records_[s]);
  }
  if (clear) ClearCounters();
}

void AlarmCalculator::ClearCounters() {
  for (uint32_t s : {kSeverityWarning, kSeverityError}) records_[s].duration = records_[s].changes = 0;
}

void AlarmCalculator::Dump(std::ostream& out, const std::string& prefix, const std::string& indent) const {
  const std::string one = prefix + indent;
  const std::string two = one + indent;
  out << prefix << OVCL::alarmTypeName(static_cast<int32_t>(alarmType_)) << ":\n";
  out << one << "current_state: " << current_ << '\n';
  out << one << "next_state: " << pending_ << '\n';
  out << one << "aquire_time: " << acquire_ << '\n';
  out << one << "release_time: " << release_ << '\n';
  out << one << "next_state_count: " << pendingCount_ << '\n';
  for (const SeverityRecord& r : records_) {
    out << two << OVCL::alarmSeverityName(r.severity) << " duration: " << unsigned{r.duration}
        << " count: " << unsigned{r.changes} << '\n';
  }
}

ThreeStateAlaramCalculator::ThreeStateAlaramCalculator(uint32_t alarmType, uint32_t acquire, uint32_t release,
                                                       float first, float second)
    : AlarmCalculator(alarmType, acquire, release), first_(first), second_(second) {}

// The order of the two limits sets the direction, and a value on a limit gets the milder severity.
// With 4 and 3, 4 is normal, 3 is a warning and 2.9 an error. Equal limits leave no warning range.
uint32_t ThreeStateAlaramCalculator::ClassifyValue(float x) const {
  // NaN fails every comparison and would otherwise end up as an error.
  if (std::isnan(x)) return kSeverityNormal;
  if (first_ > second_) {  // falling values are worse
    if (x >= first_) return kSeverityNormal;
    return x >= second_ ? kSeverityWarning : kSeverityError;
  }
  if (x <= first_) return kSeverityNormal;
  return x <= second_ ? kSeverityWarning : kSeverityError;
}

uint32_t ThreeStateAlaramCalculator::Classify(const float* values, size_t count, bool& discard) {
  discard = false;
  return count == 1 ? ClassifyValue(values[0]) : kSeverityNormal;
}

ThreeStateDiscardIdenticalFrameCalculator::ThreeStateDiscardIdenticalFrameCalculator(
    uint32_t alarmType, uint32_t acquire, uint32_t release, float first, float second)
    : AlarmCalculator(alarmType, acquire, release), levels_(alarmType, acquire, release, first, second) {}

void ThreeStateDiscardIdenticalFrameCalculator::Reset() {
  AlarmCalculator::Reset();
  // Without this, a first sample after the reset that equals the last one before it would be
  // dropped.
  last_ = kNoValue;
}

uint32_t ThreeStateDiscardIdenticalFrameCalculator::Classify(const float* values, size_t count,
                                                             bool& discard) {
  discard = false;
  if (count != 1) return kSeverityNormal;
  const float x = values[0];
  // NaN never equals itself, so repeated NaN samples are not discarded.
  if (x == last_) {
    discard = true;
    return kSeverityNormal;
  }
  last_ = x;
  // levels_ is used only to classify; the runs are counted in this object, so its own state never
  // moves.
  return levels_.Classify(values, count, discard);
}

BinaryAlarmCalculator::BinaryAlarmCalculator(uint32_t alarmType, uint32_t acquire, uint32_t release)
    : AlarmCalculator(alarmType, acquire, release) {}

namespace {
// Truncation toward zero into an unsigned; NaN and values out of range (which the plain
// conversion leaves undefined) go to the nearest end.
uint32_t TruncateUnsigned(double v) {
  // Written as a negation so that NaN is caught together with the negatives.
  if (!(v >= 0.0)) return 0;
  if (v >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}
}  // namespace

uint32_t BinaryAlarmCalculator::Classify(const float* values, size_t count, bool& discard) {
  discard = false;
  if (count != 1) return kSeverityNormal;
  // Values from 0.5 up are errors. The sum is taken in double because in float the value just
  // below 0.5 would round up to 1.
  return TruncateUnsigned(double{values[0]} + 0.5) != 0 ? kSeverityError : kSeverityNormal;
}

uint32_t NetworkAlarmCalculator::Classify(const float* values, size_t count, bool& discard) {
  discard = false;
  if (count != 2) return kSeverityNormal;
  const float loss = values[0];
  // Rounds to the nearest row: 0.52 gives 10.4 + 0.5, so row 10 with limits 0.041 and 0.195, where
  // a loss of 0.1 is a warning. Anything above 1 uses the last row.
  uint32_t bucket = TruncateUnsigned(double{values[1]} / 0.05 + 0.5);
  if (bucket > 20) bucket = 20;
  if (loss >= thresholds_[bucket].error) return kSeverityError;
  if (loss >= thresholds_[bucket].warning) return kSeverityWarning;
  return kSeverityNormal;
}

}  // namespace OVConferenceClient
