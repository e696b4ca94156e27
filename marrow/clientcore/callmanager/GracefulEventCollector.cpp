/*
 * Collects the event names that pass the filter, once each however often they are reported, until
 * the owner takes them; also maps names to statistic ids.
 */
#include "marrow/clientcore/callmanager/GracefulEventCollector.h"

#include "common/kstconstants.h"

namespace kst_loft {

void GracefulEventHandler::addEvents(const std::vector<std::string>& names) {
  for (const std::string& name : names) addEvent(name);
}

void GracefulEventCollector::addEvent(const std::string& name) {
  if (filter_.count(name)) collected_[name] = true;
}

void GracefulEventCollector::takeCollected(std::map<std::string, bool>& out) {
  out = std::move(collected_);
  // A moved-from map has unspecified contents, so clear() guarantees the empty start.
  collected_.clear();
}

std::optional<std::uint8_t> gracefulEventStatisticId(const std::string& name) {
  const std::optional<std::int32_t> id = KST::meetingQualityEventId(name);
  if (!id) return std::nullopt;
  return static_cast<std::uint8_t>(*id);
}

}  // namespace kst_loft
