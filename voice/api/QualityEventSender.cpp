/*
 * Takes a snapshot of call quality, system and connection data on each tick and runs five
 * calculators over it in a fixed order. The calculators hold a pointer back to the sender, whose
 * SendEntry and SendEntries pass text to the log sender, cut to a length limit, and copy it to the
 * client log. Alarms go to a separate, optional sink. Device details are refreshed apart from the
 * tick, by RefreshDevices. The enabled flag gates ticking and device refresh, but not resetting,
 * sending or dumping.
 */
#include "voice/api/QualityEventSender.h"

#include <iomanip>

namespace OVConferenceClient {

using Filum::Util::LogLevel;

// A null devices argument selects the default provider, the one place where engine is used. The
// calculators_ array holds plain pointers to sibling members, so alarms_ and the others must be
// declared before it, and the object cannot be copied or moved without leaving those pointers
// aimed at the old one.
QualityEventSender::QualityEventSender(Filum::Util::LogFrontend* clientLog,
                                       Filum::Util::LogFrontend* eventLog,
                                       ConfClientQualityEventInterface* statistics, AlarmSink* alarmSink,
                                       CustomClientLogSenderInterface* logSender,
                                       const QualityConfiguration* configuration,
                                       std::unique_ptr<DeviceDetailsProvider> devices, EngineAccess* engine)
    : statistics_(statistics),
      alarmSink_(alarmSink),
      logSender_(logSender),
      eventLog_(eventLog),
      clientLog_(clientLog),
      devices_(devices ? std::move(devices) : std::make_unique<DefaultDeviceDetailsProvider>(engine)),
      latency_(clientLog, this),
      clientDetailsCalc_(clientLog, this),
      connectionCalc_(clientLog, this),
      deviceCalc_(clientLog, this),
      alarms_(std::make_unique<AlarmEventCalculator>(clientLog, this, configuration)),
      calculators_{&latency_, &clientDetailsCalc_, &connectionCalc_, &deviceCalc_, alarms_.get()} {}

void QualityEventSender::Tick() {
  if (!enabled_) return;
  // The three records are fetched before any calculator runs; otherwise Produce would work on the
  // previous tick's data.
  statistics_->GetQualityRecord(quality_);
  statistics_->GetSystemInfo(clientDetails_);
  statistics_->GetConnectionDetails(connection_);
  for (QualityEventCalculator* calculator : calculators_) calculator->Produce();
  // Comes after the calculators, once per enabled tick, so entries they hand over in this tick
  // reach the log sender before Resend is called.
  logSender_->Resend();
}

// Works while disabled too. The snapshot records and device details are left untouched, so a Dump
// after a reset still prints them.
void QualityEventSender::ResetCalculators() {
  for (QualityEventCalculator* calculator : calculators_) calculator->Reset();
  logSender_->Clear();
}

// Tick does not call this, so the device records stay as they were between calls. A call made
// while disabled is dropped, and a later one has to pick up the change.
void QualityEventSender::RefreshDevices() {
  if (enabled_) devices_->GetDeviceDetails(inputDevice_, outputDevice_);
}

// Only the log sender's copy is shortened. With a limit of 1000, a content of 1200 bytes is sent
// as its first 1000 bytes while the client log is given all 1200.
void QualityEventSender::SendEntry(const std::string& category, const std::string& content, bool reliable) {
  logSender_->SendEntry(
      category, content.size() > maxEntryLength_ ? content.substr(0, maxEntryLength_) : content, reliable);
  // The content goes in as an argument to "%s", so a percent sign in it is not taken for a format
  // directive.
  clientLog_->Log(category.c_str(), LogLevel::INFO, "%s", content.c_str());
}

void QualityEventSender::SendEntries(LogEntries& entries, bool reliable) {
  for (auto& entry : entries) {
    // Trims in place, so the caller's entries change and, unlike in SendEntry, the client log gets
    // the shortened text as well.
    if (entry.content.size() > maxEntryLength_) entry.content.resize(maxEntryLength_);
    clientLog_->Log(entry.category.c_str(), LogLevel::INFO, "%s", entry.content.c_str());
  }
  // The whole batch goes over in one call under a single reliable flag, even when it is empty.
  logSender_->SendEntries(entries, reliable);
}

void QualityEventSender::OnAlarm(uint32_t type, uint32_t severity) {
  // A null sink is allowed; the alarm is then dropped here without a log line.
  if (alarmSink_ != nullptr) alarmSink_->OnAlarm(type, severity);
}

void QualityEventSender::DumpRecord(std::ostream& out, const ClientQualityRecord& r,
                                    const std::string& prefix) {
  const auto line = [&](const char* name, const auto& value) {
    // The width applies to the name and colon alone, since setw lasts for one output. The longest
    // name, out_packet_loss_burstiness_responsive, takes 38 characters with its colon, so 39
    // leaves one space before the value; a longer name would break the column. The left alignment
    // stays set on the stream afterwards.
    out << prefix << std::left << std::setw(39) << (std::string(name) + ":") << value << '\n';
  };
  line("snr", r.snr);
  line("ser", r.ser);
  line("mic_clipping", r.mic_clipping);
  line("out_packet_loss_percent", r.out_packet_loss_percent);
  line("out_packet_loss_burstiness", r.out_packet_loss_burstiness);
  line("out_packet_loss_percent_responsive", r.out_packet_loss_percent_responsive);
  line("out_packet_loss_burstiness_responsive", r.out_packet_loss_burstiness_responsive);
  line("in_packet_loss_percent", r.in_packet_loss_percent);
  line("in_packet_loss_burstiness", r.in_packet_loss_burstiness);
  line("in_packet_loss_percent_responsive", r.in_packet_loss_percent_responsive);
  line("in_packet_loss_burstiness_responsive", r.in_packet_loss_burstiness_responsive);
  line("avg_gain", r.avg_gain);
  line("transmit_level", r.transmit_level);
  // Converted to unsigned so the flag prints as a number; a byte-sized type would otherwise be
  // written as a character.
  line("input_muted", unsigned{r.input_muted});
  line("media_connected", unsigned{r.media_connected});
  line("in_packets_total", r.in_packets_total);
  line("out_packets_total", r.out_packets_total);
  line("avg_rtt_to_as", r.avg_rtt_to_as);
  line("max_rtt_to_as", r.max_rtt_to_as);
  line("out_jitter_buffer_target", r.out_jitter_buffer_target);
  line("uplink_latency", r.uplink_latency);
  line("in_jitter_buffer_target", r.in_jitter_buffer_target);
  line("downlink_latency", r.downlink_latency);
  line("audio_total", r.audio_total);
  line("conceals_total", r.conceals_total);
  line("in_packet_loss_percent_60s", r.in_packet_loss_percent_60s);
  line("in_packet_loss_burstiness_60s", r.in_packet_loss_burstiness_60s);
  line("in_audio_packets_60s", r.in_audio_packets_60s);
  line("out_packet_loss_percent_60s", r.out_packet_loss_percent_60s);
  line("out_packet_loss_burstiness_60s", r.out_packet_loss_burstiness_60s);
  line("out_correction_rate_60s", r.out_correction_rate_60s);
  line("out_audio_packets_60s", r.out_audio_packets_60s);
}

namespace {

// Ends with an empty line, which separates the block from whatever the caller prints next.
void DumpDevice(std::ostream& out, const DeviceDetails& d, const std::string& p) {
  out << p << "name: " << d.name << '\n'
      << p << "type: " << DeviceDetails::TypeName(d.type) << '\n'
      << p << "transport: " << DeviceDetails::TransportName(d.transport) << '\n'
      << p << "pid: " << d.pid << '\n'
      << p << "vid: " << d.vid << '\n'
      << p << "rev_id: " << d.rev_id << '\n'
      << '\n';
}

}  // namespace

// Prints stored state without fetching anything, so while disabled it shows the values left from
// earlier calls.
void QualityEventSender::Dump(std::ostream& out, const std::string& prefix, const std::string& indent) {
  // With an empty prefix and a two-space indent, section bodies start at two spaces and the custom
  // fields at four.
  const std::string one = prefix + indent;
  const std::string two = one + indent;
  out << prefix << "client: " << static_cast<const void*>(statistics_) << '\n';
  out << prefix << "client_logger: " << static_cast<const void*>(logSender_) << '\n';
  out << prefix << "enable: " << (enabled_ ? 1 : 0) << '\n';
  out << prefix << "max_log_msg_length: " << maxEntryLength_ << '\n';
  out << prefix << "stats:\n";
  DumpRecord(out, quality_, one);
  out << prefix << "client_details:\n";
  out << one << "ovccl_version:      " << clientDetails_.libraryVersion << '\n'
      << one << "os_version:         " << clientDetails_.osVersion << '\n'
      << one << "fingerprint:        " << clientDetails_.fingerprint << '\n'
      << one << "os_address_size:    " << clientDetails_.osAddressSize << '\n'
      << one << "ovccl_address_size: " << clientDetails_.libraryAddressSize << '\n'
      << one << "m_architecture:     " << clientDetails_.architecture << '\n'
      << one << "custom_fields:\n";
  // With no custom fields the heading above stands alone, followed by the blank line.
  for (const auto& [key, value] : clientDetails_.customFields) out << two << key << ": " << value << '\n';
  out << '\n';
  out << prefix << "connection_details:\n"
      << one << "network type: " << NetworkTypeName(connection_.networkType) << '\n'
      << one << "tunnel type: " << TunnelTypeName(connection_.tunnelType) << '\n'
      << one << "tunnel mode: " << connection_.tunnelMode << '\n'
      << '\n';
  out << prefix << "input_device_details:\n";
  DumpDevice(out, inputDevice_, one);
  out << prefix << "output_device_details:\n";
  DumpDevice(out, outputDevice_, one);
  // Matched to calculators_ by position, so the order must follow the constructor's initializer. A
  // calculator added there needs a heading here, or the loop would read past the end of this
  // array.
  const char* headings[] = {"latency_jitter_event_calc:\n", "client_id_event_calc:\n",
                            "connection_event_calc:\n", "device_event_calc:\n", "alarm_event_calc:\n"};
  for (size_t i = 0; i < calculators_.size(); ++i) {
    out << prefix << headings[i];
    calculators_[i]->Dump(out, one, indent);
  }
}

}  // namespace OVConferenceClient
