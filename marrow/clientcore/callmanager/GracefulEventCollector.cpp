#include "marrow/clientcore/callmanager/GracefulEventCollector.h"

namespace kst_loft {

void GracefulEventHandler::addEvents(const std::vector<std::string>& names) {
  for (const std::string& name : names) addEvent(name);
}

void GracefulEventCollector::addEvent(const std::string& name) {
  if (filter_.count(name)) collected_[name] = true;
}

void GracefulEventCollector::takeCollected(std::map<std::string, bool>& out) {
  out = std::move(collected_);
  collected_.clear();
}

std::optional<std::uint8_t> gracefulEventStatisticId(const std::string& name) {
  // Built once for the process.
  static const std::map<std::string, std::uint8_t> kIds = {
      {"SpeakingWhileMuted", 11},
      {"LocalEchoProbable", 12},
      {"ExcessiveSystemCpuLoad", 13},
      {"VideoInboundBandwidthIsInsufficient", 14},
      {"VideoOutboundBandwidthIsInsufficient", 15},
      {"AudioDriverGlitch", 77},
      {"ChoppyRxClientAudio", 78},
      {"ChoppyTxClientAudio", 79},
  };
  const auto it = kIds.find(name);
  if (it == kIds.end()) return std::nullopt;
  return it->second;
}

}  // namespace kst_loft
