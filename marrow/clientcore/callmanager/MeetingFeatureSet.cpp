/*
 * Keeps the flags by table position: a key is first turned into an index, and kNone marks a name
 * outside the table. Such names are ignored when set or cleared and read as false.
 */
#include "marrow/clientcore/callmanager/MeetingFeatureSet.h"

namespace kst_loft {

bool MeetingFeatureSet::has(std::string_view key) const { return has(indexOf(key)); }

bool MeetingFeatureSet::set(std::string_view key) {
  const std::size_t i = indexOf(key);
  if (i == kNone) return false;
  flags_[i].store(true);
  return true;
}

void MeetingFeatureSet::clear(std::string_view key) {
  const std::size_t i = indexOf(key);
  if (i != kNone) flags_[i].store(false);
}

void MeetingFeatureSet::clearFlags() {
  for (auto& flag : flags_) flag.store(false);
}

std::vector<std::string> MeetingFeatureSet::enabled() const {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kNone; ++i) {
    if (flags_[i].load()) names.emplace_back(kMeetingFeatureKeys[i]);
  }
  return names;
}

MeetingFeatureSet& MeetingFeatureSet::operator=(std::initializer_list<std::string_view> keys) {
  // Clearing first makes this a replacement, not a merge: flags absent from the list end up false,
  // and unknown names are skipped.
  clearFlags();
  for (std::string_view key : keys) set(key);
  return *this;
}

MeetingFeatureSet& MeetingFeatureSet::operator=(const std::vector<std::string>& keys) {
  clearFlags();
  for (const std::string& key : keys) set(key);
  return *this;
}

}  // namespace kst_loft
