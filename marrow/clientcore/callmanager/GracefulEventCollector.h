// Meeting-quality events: the names the page asked for, merged between two ticks of the call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kst_loft {

class GracefulEventHandler {
 public:
  virtual ~GracefulEventHandler() = default;
  virtual void addEvent(const std::string& name) = 0;
  virtual void addEvents(const std::vector<std::string>& names);
};

// Lives on the SIP thread; other threads reach it only through the call manager's messages.
class GracefulEventCollector : public GracefulEventHandler {
 public:
  void addEvent(const std::string& name) override;
  void setFilter(std::set<std::string> filter) { filter_ = std::move(filter); }
  // Leaves the collector empty; the filter stays.
  void takeCollected(std::map<std::string, bool>& out);

 private:
  std::set<std::string> filter_;
  std::map<std::string, bool> collected_;
};

// The statistic id the far end's report carries for an event, if the event has one.
std::optional<std::uint8_t> gracefulEventStatisticId(const std::string& name);

}  // namespace kst_loft
