/*
 * Turns samples pulled from the QualityEventSender into quality events about latency, system
 * details, connection, devices and alarms. Each calculator's Produce is one tick: it reads the
 * sender's current values, updates its own counters and history, and sends an entry when its
 * condition is met. Ticks are printed as seconds, so the texts hold only if Produce runs once a
 * second. Entries go out through the sender under CLEVT categories, and most calculators also
 * write tagged SPL lines to the event log. Texts are built before the counters they quote are
 * cleared.
 */
#include "voice/api/QualityEventCalculators.h"

#include <sstream>

#include "voice/api/QualityEventSender.h"
#include "voice/client/EventRecord.h"

namespace OVConferenceClient {

using Filum::Util::LogLevel;
using OVCL::EventRecord::addField;

// ---- jitter buffer and round trip

void LatencyJitterEventCalculator::Produce() {
  // The three event counters hold the ticks since their event was last sent. They rise on every
  // tick, whether or not a limit is passed, so a value that stays high is reported again after a
  // pause instead of every second.
  ++ticks_;
  ++lastInEventSent_;
  ++lastOutEventSent_;
  ++lastRttAlarmSent_;
  // Kept as a member because Emit and Dump read it after this call.
  record_ = sender_->QualityRecord();
  // Once per connection; it also sets the other events' counters back.
  if (ticks_ == 60) {
    // Setting the counters back here delays the limit events. They need a count above 60, so after
    // this report at tick 60 the earliest one comes at tick 121; without it, one could follow at
    // tick 61.
    Emit("CLEVT05");
    lastInEventSent_ = lastOutEventSent_ = lastRttAlarmSent_ = 0;
  }
  // Both comparisons are strict: a target of exactly 400 does not count, 401 does. After an event
  // the counter needs 61 more ticks, so a lasting excess is reported at ticks 121, 182 and so on.
  // The two checks below work the same way with their own counters, so one tick can send several
  // events.
  if (record_.out_jitter_buffer_target > 400 && lastOutEventSent_ > 60) {
    Emit("CLEVT06");
    lastOutEventSent_ = 0;
  }
  if (record_.in_jitter_buffer_target > 400 && lastInEventSent_ > 60) {
    Emit("CLEVT07");
    lastInEventSent_ = 0;
  }
  if (record_.avg_rtt_to_as > 400 && lastRttAlarmSent_ > 60) {
    Emit("CLEVT08");
    lastRttAlarmSent_ = 0;
  }
}

// Writes the same figures for the four categories, so the category alone tells the regular report
// from a passed limit. The out values are the server's buffer, or uplink, and the in values the
// client's, or downlink.
void LatencyJitterEventCalculator::Emit(const char* category) {
  const auto& r = record_;
  const std::string jitter =
      "Jitter buffer statistics: current server size: " + std::to_string(r.out_jitter_buffer_target) +
      " ms, current client size: " + std::to_string(r.in_jitter_buffer_target) +
      " ms, average rtt: " + std::to_string(r.avg_rtt_to_as) +
      " ms, max rtt: " + std::to_string(r.max_rtt_to_as) + " ms";
  const std::string roundTrip =
      "Network latency contributed by " +
      addField("UplinkJitterBuffer", std::to_string(r.out_jitter_buffer_target)) + " ms, " +
      addField("DownlinkJitterBuffer", std::to_string(r.in_jitter_buffer_target)) + " ms, and " +
      addField("AverageRoundTripTime", std::to_string(r.avg_rtt_to_as)) + " ms with " +
      addField("MaxRoundTripTime", std::to_string(r.max_rtt_to_as)) + " ms";
  // The text goes in as an argument of "%s", not as the format, so a percent sign in it would be
  // printed as it is.
  sender_->EventLog()->Log("SPL12", LogLevel::INFO, "%s", roundTrip.c_str());
  sender_->SendEntry(category, jitter, true);
  log_->Log("", LogLevel::DEBUG, "%s", jitter.c_str());
}

// The record is left alone: Produce replaces it before it is used again, though a Dump before the
// next tick still shows the old figures.
void LatencyJitterEventCalculator::Reset() {
  ticks_ = lastInEventSent_ = lastOutEventSent_ = lastRttAlarmSent_ = 0;
}

void LatencyJitterEventCalculator::Dump(std::ostream& out, const std::string& prefix,
                                        const std::string& indent) {
  out << prefix << "ticket_counter: " << ticks_ << '\n'
      << prefix << "last_in_event_sent: " << lastInEventSent_ << '\n'
      << prefix << "last_out_event_sent: " << lastOutEventSent_ << '\n'
      << prefix << "last_rtt_alarm_sent: " << lastRttAlarmSent_ << '\n'
      << prefix << "stats: ";
  QualityEventSender::DumpRecord(out, record_, prefix + indent);
  out << '\n';
}

// ---- system details

std::string ClientDetailsEventCalculator::DetailsText(const SystemInformation& info) {
  // Builds the list in JSON form, value by value. Values are escaped inside the lambda; keys are
  // not, because the fixed ones are literals that need no escaping.
  std::string pairs;
  const auto pair = [&pairs](const std::string& key, const std::string& value) {
    // Puts the comma in front of each pair but the first, so leaving out the fingerprint cannot
    // leave a stray comma behind.
    if (!pairs.empty()) pairs += ", ";
    pairs += "\"" + key + "\": \"" + EscapeJsonString(value) + "\"";
  };
  pair("type", ClientTypeName(info.clientType));
  pair("os", OsTypeName(info.osType));
  pair("os_version", info.osVersion);
  pair("ovccl_version", info.libraryVersion);
  if (info.HasFingerprint()) pair("fingerprint", info.fingerprint);
  pair("os_address_size", info.osAddressSize);
  pair("ovccl_address_size", info.libraryAddressSize);
  pair("architecture", info.architecture);
  // These keys are not literals, so they are escaped before the call. A key such as a"b would
  // otherwise end its quoted string early.
  for (const auto& [key, value] : info.customFields) pair(EscapeJsonString(key), value);
  return "System details: {" + pairs + "}";
}

// Sends the details once and then does nothing while sent_ is set, so custom fields added after
// that first tick do not appear in the entry. The copy in details_ keeps what was sent for Dump.
void ClientDetailsEventCalculator::Produce() {
  if (sent_) return;
  details_ = sender_->ClientDetails();
  sender_->SendEntry("CLEVT02", DetailsText(details_), true);
  sent_ = true;
}

void ClientDetailsEventCalculator::Dump(std::ostream& out, const std::string& prefix,
                                        const std::string& indent) {
  const std::string one = prefix + indent;
  out << prefix << "sent: " << (sent_ ? 1 : 0) << '\n' << prefix << "client_details:\n";
  out << one << "ovccl_version:      " << details_.libraryVersion << '\n'
      << one << "os_version:         " << details_.osVersion << '\n'
      << one << "fingerprint:        " << details_.fingerprint << '\n'
      << one << "os_address_size:    " << details_.osAddressSize << '\n'
      << one << "ovccl_address_size: " << details_.libraryAddressSize << '\n'
      << one << "architecture:       " << details_.architecture << '\n'
      << one << "custom_fields:\n";
  for (const auto& [key, value] : details_.customFields) out << one << indent << key << ": " << value << '\n';
  out << '\n';
}

// ---- connection

namespace {

// Every entry but the first (smallest) in order, then the first; ", " between entries.
template <typename Map, typename Name>
std::string HistoryEntries(const Map& history, Name name) {
  // Needs a history that is not empty, since it steps past begin() and dereferences it. Both
  // callers ask for more than one entry first. With the keys a, b and c the order of the text is
  // b, c, a.
  std::string text;
  const auto entry = [&](const auto& item) {
    return name(item.first) + " for " + std::to_string(item.second.seconds) + " second(s), " +
           std::to_string(item.second.changes) + " change(s)";
  };
  for (auto it = std::next(history.begin()); it != history.end(); ++it) text += entry(*it) + ", ";
  return text + entry(*history.begin());
}

}  // namespace

std::string ConnectionEventCalculator::ConnectionText(const ConnectionDetails& d) {
  // The leading std::string makes the first + a string operation; a literal and a const char*
  // cannot be added. An empty tunnel id is written as Unknown.
  return std::string("{network type: ") + NetworkTypeName(d.networkType) +
         ", tunnel type: " + TunnelTypeName(d.tunnelType) + ", tunnel mode: " + TunnelModeName(d.tunnelMode) +
         ", tunnel id: " + (d.tunnelId.empty() ? "Unknown" : d.tunnelId) +
         ", FEC delay: " + std::to_string(d.fecDelay) + ", FEC bit-rate: " + std::to_string(d.fecBitRate) +
         "}";
}

// Books one second for the current network type and tells whether there is something to report. A
// change is counted when a type is entered, its first appearance included. The types 1, 1, 2, 1 on
// four ticks give type 1 three seconds and two changes, and type 2 one second and one change.
bool ConnectionEventCalculator::Update(const ConnectionDetails& d) {
  if (!last_) {
    last_ = d;
    history_[d.networkType] = {1, 1};
    return true;
  }
  auto it = history_.find(d.networkType);
  if (it == history_.end()) {
    history_[d.networkType] = {1, 1};
  } else {
    ++it->second.seconds;
    if (d.networkType != last_->networkType) ++it->second.changes;
  }
  // On the first tick after an Emit the history has just been cleared and holds nothing but the
  // new type, so its size cannot show a switch from the type last reported. Comparing with last_,
  // which Emit keeps, catches that case, and the flag remembers it until the next report.
  if (tick_ == 1 && (d.networkType != last_->networkType || d.tunnelType != last_->tunnelType))
    stateChanged_ = true;
  last_ = d;
  return stateChanged_ || history_.size() != 1;
}

// A change is held back until 60 ticks have gone by. With no change the counter runs on past 60,
// so a switch at tick 75 is reported at once and the text then speaks of the last 75 seconds.
void ConnectionEventCalculator::Produce() {
  ++tick_;
  const bool changed = Update(sender_->Connection());
  if (tick_ >= 60 && changed) Emit();
}

// Needs last_ to be set, which Update does before Produce gets here. The event log receives the
// current state and, if there was more than one type, a line for each; the sender receives one
// entry with both parts.
void ConnectionEventCalculator::Emit() {
  const ConnectionDetails& d = *last_;
  const std::string current =
      "Connected over " + OVCL::EventRecord::NetworkType(NetworkTypeName(d.networkType)) + " through " +
      addField("TunnelType", TunnelTypeName(d.tunnelType)) + " and " +
      addField("TunnelMode", TunnelModeName(d.tunnelMode)) + " with " +
      OVCL::EventRecord::TunnelId(d.tunnelId) + " using " + addField("FecDelay", std::to_string(d.fecDelay)) +
      " and " + addField("FecBitRate", std::to_string(d.fecBitRate));
  sender_->EventLog()->Log("SPL06", LogLevel::INFO, "%s", current.c_str());
  std::string text = ConnectionText(d);
  if (history_.size() > 1) {
    for (const auto& [type, usage] : history_) {
      const std::string line = "Connected over " + OVCL::EventRecord::NetworkType(NetworkTypeName(type)) +
                               " for " + OVCL::EventRecord::Duration(usage.seconds) + " seconds with " +
                               OVCL::EventRecord::Changes(usage.changes) + " in the last " +
                               std::to_string(tick_) + " seconds";
      sender_->EventLog()->Log("SPL07", LogLevel::INFO, "%s", line.c_str());
    }
    text += ", last " + std::to_string(tick_) + " second(s) history: " +
            HistoryEntries(history_, [](int32_t type) { return std::string(NetworkTypeName(type)); });
  }
  sender_->SendEntry("CLEVT03", text, true);
  // Cleared after the texts are built, since they quote tick_ and the history. last_ stays,
  // because the next tick is compared with it.
  tick_ = 0;
  history_.clear();
  stateChanged_ = false;
}

void ConnectionEventCalculator::Reset() {
  // Starting at 59 makes the next Produce reach 60, and with last_ empty Update returns true. The
  // connection is thus reported on the first tick after a reset, not a minute later.
  tick_ = 59;
  history_.clear();
  last_.reset();
  stateChanged_ = false;
}

void ConnectionEventCalculator::Dump(std::ostream& out, const std::string& prefix,
                                     const std::string& indent) {
  out << prefix << "tick_counter: " << tick_ << '\n'
      << prefix << "state_changed_since_last_update: " << (stateChanged_ ? 1 : 0) << '\n';
  for (const auto& [type, usage] : history_) {
    out << prefix << indent << type << ": duration: " << usage.seconds << ", count: " << usage.changes
        << '\n';
  }
  out << prefix << "last_tick_state: " << (last_ ? ConnectionText(*last_) : std::string("nullptr")) << '\n';
}

// ---- devices

bool DeviceChangeEventCalculator::Update(const DeviceDetails& input, const DeviceDetails& output) {
  // Works like the connection's Update, but with one history for each direction, keyed by device
  // name. The first sample enters both histories and is reported as a change.
  if (!last_) {
    last_.emplace(input, output);
    inputHistory_[input.name] = {1, 1};
    outputHistory_[output.name] = {1, 1};
    return true;
  }
  const auto count = [](History& history, const DeviceDetails& now, const DeviceDetails& before) {
    auto it = history.find(now.name);
    if (it == history.end()) {
      history[now.name] = {1, 1};
    } else {
      ++it->second.seconds;
      // The whole details are compared with DeviceDetails' own ==, not just the name that serves
      // as key. Returning to a device seen earlier in the period adds a change as well.
      if (!(now == before)) ++it->second.changes;
    }
  };
  // Both counts have to run before last_ is replaced below, as they compare against the previous
  // tick through references into it.
  count(inputHistory_, input, last_->first);
  count(outputHistory_, output, last_->second);
  if (tick_ == 1 && (!(input == last_->first) || !(output == last_->second))) stateChanged_ = true;
  last_.emplace(input, output);
  // One direction is enough: a new microphone triggers the report even when the output device
  // stays the same.
  return stateChanged_ || inputHistory_.size() != 1 || outputHistory_.size() != 1;
}

void DeviceChangeEventCalculator::Produce() {
  ++tick_;
  const bool changed = Update(sender_->InputDevice(), sender_->OutputDevice());
  if (tick_ >= 60 && changed) Emit();
}

std::string DeviceChangeEventCalculator::HistoryText(const History& history) const {
  // With one device there is no history worth telling, so the text stays empty. The test also
  // keeps an empty map away from HistoryEntries.
  if (history.size() <= 1) return {};
  return ", last " + std::to_string(tick_) +
         " second(s) history: " + HistoryEntries(history, [](const std::string& name) { return name; });
}

// Logs one direction: the current device first, then a line for each device used in the period if
// there were several. Each format must contain exactly one %s, since exactly one string is passed
// with it.
void DeviceChangeEventCalculator::EmitSide(const char* currentId, const char* currentFormat,
                                           const char* historyId, const char* historyFormat,
                                           const DeviceDetails& device, const History& history) {
  Filum::Util::LogFrontend* events = sender_->EventLog();
  events->Log(currentId, LogLevel::INFO, currentFormat, device.DescribeTagged().c_str());
  if (history.size() <= 1) return;
  for (const auto& [name, usage] : history) {
    const std::string line = OVCL::EventRecord::Name(name) + " used for " +
                             OVCL::EventRecord::Duration(usage.seconds) + " seconds with " +
                             OVCL::EventRecord::Changes(usage.changes) + " in the last " +
                             std::to_string(tick_) + " seconds";
    events->Log(historyId, LogLevel::INFO, historyFormat, line.c_str());
  }
}

void DeviceChangeEventCalculator::Emit() {
  // References into last_, which must be set; Update has done so before Produce calls this. Both
  // directions are described even if just one of them changed.
  const auto& [input, output] = *last_;
  EmitSide("SPL08", "Current input device is %s", "SPL10", "Input device %s", input, inputHistory_);
  EmitSide("SPL09", "Current output device is %s", "SPL11", "Output device %s", output, outputHistory_);
  const std::string text = "input device: " + input.Describe() + HistoryText(inputHistory_) +
                           "; output device: " + output.Describe() + HistoryText(outputHistory_);
  sender_->SendEntry("CLEVT04", text, true);
  // From here the period starts anew. The history texts above quote tick_, so it must not be
  // zeroed earlier.
  tick_ = 0;
  inputHistory_.clear();
  outputHistory_.clear();
  stateChanged_ = false;
}

void DeviceChangeEventCalculator::Reset() {
  // As with the connection, 59 makes the first tick after a reset report the current devices.
  tick_ = 59;
  last_.reset();
  inputHistory_.clear();
  outputHistory_.clear();
  stateChanged_ = false;
}

void DeviceChangeEventCalculator::Dump(std::ostream& out, const std::string& prefix,
                                       const std::string& indent) {
  out << prefix << "tick_counter: " << tick_ << '\n';
  if (last_) {
    out << prefix << "last_tick_state: input device: " << last_->first.Describe()
        << ", output device:" << last_->second.Describe() << '\n';
  } else {
    out << prefix << "last_tick_state: (NULL)\n";
  }
  out << prefix << "state_changed_since_last_update: " << (stateChanged_ ? 1 : 0) << '\n';
  const auto history = [&](const char* title, const History& h) {
    out << prefix << title << '\n';
    for (const auto& [name, usage] : h) {
      out << prefix << indent << name << ": "
          << ", duration: " << usage.seconds << ", changes: " << usage.changes << '\n';
    }
    out << '\n';
  };
  history("input_device_history: ", inputHistory_);
  history("output_device_history: ", outputHistory_);
}

// ---- alarms

AlarmEventCalculator::AlarmEventCalculator(Filum::Util::LogFrontend* log, QualityEventSender* sender,
                                           const QualityConfiguration* configuration)
    : QualityEventCalculator(log, sender) {
  // Without a configuration the default thresholds and the acquire and release values 2 and 0
  // apply. With one, all five values come from it; the two sources are not mixed.
  const NetworkThresholdTable& table = configuration ? configuration->thresholds : DefaultNetworkThresholds();
  const uint32_t upAcquire = configuration ? configuration->uplink_acquire : 2;
  const uint32_t upRelease = configuration ? configuration->uplink_release : 0;
  const uint32_t downAcquire = configuration ? configuration->downlink_acquire : 2;
  const uint32_t downRelease = configuration ? configuration->downlink_release : 0;
  // The position in the array is the alarm type, and the first argument repeats it. Tick,
  // AlarmText and WriteMinute index by type, so the order must not change.
  calculators_[0] = std::make_unique<ThreeStateDiscardIdenticalFrameCalculator>(0, 2, 5, 4.0f, -2.0f);
  calculators_[1] = std::make_unique<ThreeStateAlaramCalculator>(1, 1, 5, 12.0f, 6.0f);
  calculators_[2] = std::make_unique<BinaryAlarmCalculator>(2, 0, 1);
  calculators_[3] = std::make_unique<NetworkAlarmCalculator>(3, upAcquire, upRelease, table);
  calculators_[4] = std::make_unique<NetworkAlarmCalculator>(4, downAcquire, downRelease, table);
  // Starts from 3, so a first severity of 0 already differs and the host is told the opening state
  // of that alarm.
  lastReported_.fill(3);
}

// The sample is taken before the minute is closed, so the sixtieth tick belongs to the report it
// triggers. Writing has to come before clearing, which empties the values the report averages.
void AlarmEventCalculator::Produce() {
  ++tickCounter_;
  Tick(sender_->QualityRecord());
  if (tickCounter_ == 60) {
    WriteMinute();
    MinuteClear();
    tickCounter_ = 0;
  }
}

void AlarmEventCalculator::Tick(const ClientQualityRecord& r) {
  std::array<uint32_t, 5> severity{};
  // While the input is muted, the three microphone alarms are reset and their severity stays 0
  // from the initialization above. An alarm that was up is thus reported as 0 on the first muted
  // tick.
  if (r.input_muted != 0) {
    for (int i = 0; i < 3; ++i) calculators_[i]->Reset();
  } else {
    severity[0] = calculators_[0]->Feed(r.snr);
    severity[1] = calculators_[1]->Feed(r.ser);
    // Any nonzero clipping value counts as 1.0, so the calculator sees just two levels.
    severity[2] = calculators_[2]->Feed(r.mic_clipping != 0 ? 1.0f : 0.0f);
  }
  if (r.media_connected != 0) {
    // The calculators get the pair in this order, loss percentage and then burstiness, in both
    // directions.
    const float up[2] = {r.out_packet_loss_percent_responsive, r.out_packet_loss_burstiness_responsive};
    const float down[2] = {r.in_packet_loss_percent_responsive, r.in_packet_loss_burstiness_responsive};
    severity[3] = calculators_[3]->Feed(up, 2);
    severity[4] = calculators_[4]->Feed(down, 2);
  } else {
    // Without media there are no loss figures to judge, so the error severity is set directly
    // instead of being derived with Feed.
    severity[3] = calculators_[3]->Update(kSeverityError);
    severity[4] = calculators_[4]->Update(kSeverityError);
  }
  // The host hears about changes only: a severity that stays the same for 30 ticks causes one
  // OnAlarm call, not 30.
  for (uint32_t type = 0; type < 5; ++type) {
    if (severity[type] == lastReported_[type]) continue;
    sender_->OnAlarm(type, severity[type]);
    lastReported_[type] = severity[type];
  }
  log_->Log("", LogLevel::DEBUG, "agc_gain:%f, voice_level: %f, packets out: %llu, packets in: %llu",
            static_cast<double>(r.avg_gain), static_cast<double>(r.transmit_level),
            static_cast<unsigned long long>(r.out_packets_total),
            static_cast<unsigned long long>(r.in_packets_total));
  // Sampled on every tick, muted or not. Produce clears both lists after 60 ticks, so they hold at
  // most 60 values.
  agcGains_.push_back(r.avg_gain);
  voiceLevels_.push_back(r.transmit_level);
  // Replaced, not added up, because the record already carries running totals.
  outPacketsTotal_ = r.out_packets_total;
  inPacketsTotal_ = r.in_packets_total;
  // The rings are not emptied when a minute ends, so how far back their averages reach depends on
  // the ring, not on the minute.
  snr_.Push(r.snr);
  ser_.Push(r.ser);
  clipping_.Push(r.mic_clipping);
  outBurstiness60_ = r.out_packet_loss_burstiness_60s;
  outLoss60_ = r.out_packet_loss_percent_60s;
  outCorrection60_ = r.out_correction_rate_60s;
  // Counts 50 audio packets as one second of speech: 1500 packets give 30 seconds.
  outSpeechSeconds60_ = r.out_audio_packets_60s / 50;
  inBurstiness60_ = r.in_packet_loss_burstiness_60s;
  inLoss60_ = r.in_packet_loss_percent_60s;
  inSpeechSeconds60_ = r.in_audio_packets_60s / 50;
}

namespace {

template <typename Ring>
float Mean(const Ring& ring) {
  // An empty ring gives 0, which avoids dividing zero by zero and printing a NaN. The order of the
  // values in the ring does not matter for a sum.
  if (ring.count == 0) return 0.0f;
  float sum = 0;
  for (size_t i = 0; i < ring.count; ++i) sum += ring.values[i];
  return sum / static_cast<float>(ring.count);
}

float Average(const std::vector<float>& values) {
  if (values.empty()) return 0.0f;
  float sum = 0;
  for (float v : values) sum += v;
  return sum / static_cast<float>(values.size());
}

}  // namespace

// Builds the minute text for one type, which must be below 5. The middle part depends on the type;
// the state at the start and the warning and error history at the end are common to the five.
std::string AlarmEventCalculator::AlarmText(uint32_t type) const {
  const AlarmCalculator& c = *calculators_[type];
  std::ostringstream text;
  text << "Client alarm: " << OVCL::alarmTypeName(static_cast<int32_t>(type))
       << ", current state: " << OVCL::alarmSeverityName(static_cast<int32_t>(c.Current()));
  switch (type) {
    case 0:
      text << ", average: " << Mean(snr_);
      break;
    case 1:
      text << ", average: " << Mean(ser_);
      break;
    case 2: {
      int64_t sum = 0;
      // The sum reads as seconds because each tick pushes one value, as long as that value is 0 or
      // 1.
      for (size_t i = 0; i < clipping_.count; ++i) sum += clipping_.values[i];
      text << ", number of seconds: " << sum;
      break;
    }
    case 3:
      text << ", average burstiness: " << outBurstiness60_ << ", average packet loss: " << outLoss60_
           << ", average correction rate: " << outCorrection60_
           << ", number of seconds of speech: " << outSpeechSeconds60_;
      break;
    // Type 4, the downlink. It has no correction rate, which is given for the uplink alone.
    default:
      text << ", average burstiness: " << inBurstiness60_ << ", average packet loss: " << inLoss60_
           << ", number of seconds of speech: " << inSpeechSeconds60_;
  }
  const SeverityRecord& warning = c.Record(kSeverityWarning);
  const SeverityRecord& error = c.Record(kSeverityError);
  text << ", last minute history: warning level for " << unsigned{warning.duration} << " seconds, "
       << unsigned{warning.changes} << " change(s), error level for " << unsigned{error.duration}
       << " seconds, " << unsigned{error.changes} << " change(s)";
  return text.str();
}

// Stays silent if no alarm changed during the minute, and then the gain and traffic entries are
// left out too. If one did, the sender gets seven entries in one call: five alarms, the gain and
// the traffic.
void AlarmEventCalculator::WriteMinute() {
  bool any = false;
  for (const auto& c : calculators_) any = any || c->HasChanges();
  if (!any) return;
  const float gain = Average(agcGains_);
  const float level = Average(voiceLevels_);
  LogEntries entries;
  for (uint32_t type = 0; type < 5; ++type) entries.push_back({"CLEVT00", AlarmText(type)});
  static const char* const ids[] = {"SPL01", "SPL02", "SPL03", "SPL04", "SPL05"};
  for (uint32_t type = 0; type < 5; ++type) {
    const AlarmCalculator& c = *calculators_[type];
    // Tagged lines are written just for the alarms that changed, while the entries above cover the
    // five types.
    if (!c.HasChanges()) continue;
    const SeverityRecord& w = c.Record(kSeverityWarning);
    const SeverityRecord& e = c.Record(kSeverityError);
    // Warning and error time are added up: 10 seconds of warning and 5 of error are logged as 15,
    // and the changes are summed in the same way.
    const std::string line = OVCL::EventRecord::AlarmType(static_cast<int32_t>(type)) + " triggered for " +
                             OVCL::EventRecord::AlarmDuration(w.duration + e.duration) + " with " +
                             OVCL::EventRecord::AlarmChanges(w.changes + e.changes) +
                             " in the last minute, current " +
                             OVCL::EventRecord::AlarmSeverity(static_cast<int32_t>(c.Current()));
    sender_->EventLog()->Log(ids[type], LogLevel::INFO, "%s", line.c_str());
  }
  std::ostringstream agc;
  agc << "Client AGC: " << gain << "dB, voice level: " << level << "dB";
  entries.push_back({"CLEVT00", agc.str()});
  entries.push_back(
      {"CLEVT00", "Client traffic: total audio packets up: " + std::to_string(outPacketsTotal_) +
                      ", total audio packets down: " + std::to_string(inPacketsTotal_)});
  sender_->SendEntries(entries, true);
}

// Leaves lastReported_ alone, so an alarm that stays up is not announced again when a new minute
// begins.
void AlarmEventCalculator::MinuteClear() {
  agcGains_.clear();
  voiceLevels_.clear();
  for (auto& c : calculators_) c->ClearCounters();
}

void AlarmEventCalculator::Reset() {
  MinuteClear();
  for (auto& c : calculators_) c->Reset();
  tickCounter_ = 0;
  // Back to the starting value, so the next tick reports the severities afresh.
  lastReported_.fill(3);
  outPacketsTotal_ = inPacketsTotal_ = 0;
  outBurstiness60_ = outLoss60_ = outCorrection60_ = 0;
  inBurstiness60_ = inLoss60_ = 0;
  outSpeechSeconds60_ = inSpeechSeconds60_ = 0;
}

// Writes the five calculators first, in order of type, then the samples gathered since the minute
// began.
void AlarmEventCalculator::Dump(std::ostream& out, const std::string& prefix, const std::string& indent) {
  for (const auto& c : calculators_) c->Dump(out, prefix, indent);
  out << prefix << "tick_counter: " << tickCounter_ << '\n' << prefix << "agc_gains:";
  for (float v : agcGains_) out << ' ' << v;
  out << '\n' << prefix << "voice_levels:";
  for (float v : voiceLevels_) out << ' ' << v;
  out << '\n'
      << prefix << "out packets total: " << outPacketsTotal_ << '\n'
      << prefix << "in packets total: " << inPacketsTotal_ << '\n';
}

}  // namespace OVConferenceClient
