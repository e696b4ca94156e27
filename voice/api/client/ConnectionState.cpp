/*
 * Tracks which network directions are degraded through four small state classes. A report is first
 * classified from its two numbers, then the current state picks its successor. Reports that change
 * nothing, such as a repeated one, return the same object, so the caller must compare pointers
 * before deleting the old state.
 */
#include "voice/api/client/ConnectionState.h"

namespace OVConferenceClient::RtpClientState {
namespace {
// One of the four reports, or none for values outside (direction 0/1, restored 0/1).
enum class Report { DownDegraded, UpDegraded, DownRestored, UpRestored, None };

// For example (0, 0) is DownDegraded, (1, 1) is UpRestored and (2, 0) is None.
Report Classify(uint32_t direction, uint32_t restored) {
  if (direction > 1 || restored > 1) return Report::None;
  // Direction can only be 0 or 1 here, so whatever is not downlink is uplink.
  if (restored == 0) return direction == ConnectionState::kDownlink ? Report::DownDegraded : Report::UpDegraded;
  return direction == ConnectionState::kDownlink ? Report::DownRestored : Report::UpRestored;
}
}  // namespace

ConfClientState Normal::GetStatus() const { return ConfClientState::Connected(); }
ConnectionState* Normal::Next(uint32_t direction, uint32_t restored) {
  switch (Classify(direction, restored)) {
    case Report::DownDegraded: return new DegradedDownlink;
    case Report::UpDegraded: return new DegradedUplink;
    default: return this;
  }
}

ConfClientState DegradedDownlink::GetStatus() const { return ConfClientState::DegradedDownlink(); }
ConnectionState* DegradedDownlink::Next(uint32_t direction, uint32_t restored) {
  switch (Classify(direction, restored)) {
    // The downlink is still degraded, so a bad uplink leads to the state for both.
    case Report::UpDegraded: return new Degraded;
    case Report::DownRestored: return new Normal;
    default: return this;
  }
}

ConfClientState DegradedUplink::GetStatus() const { return ConfClientState::DegradedUplink(); }
ConnectionState* DegradedUplink::Next(uint32_t direction, uint32_t restored) {
  switch (Classify(direction, restored)) {
    case Report::DownDegraded: return new Degraded;
    case Report::UpRestored: return new Normal;
    default: return this;
  }
}

ConfClientState Degraded::GetStatus() const { return ConfClientState::DegradedNetwork(); }
ConnectionState* Degraded::Next(uint32_t direction, uint32_t restored) {
  switch (Classify(direction, restored)) {
    // Only one direction has recovered, so the next state names the other one. Returning to Normal
    // takes a second report.
    case Report::DownRestored: return new DegradedUplink;
    case Report::UpRestored: return new DegradedDownlink;
    default: return this;
  }
}

}  // namespace OVConferenceClient::RtpClientState
