// The client's state-dump text "client.txt".
#include <iomanip>
#include <sstream>

#include "voice/client/Client.h"
#include "voice/client/OVCL_Text.h"

namespace OVCL {

namespace {

// A label padded to width, then the value.
template <typename T>
void Line(std::ostream& out, const std::string& label, const T& value, size_t width = 0) {
  // Pads after the label up to width characters, the leading tab not counted. With width 40,
  // "in_jitter:" has 10 characters and gets 30 spaces. A label as long as width or longer gets
  // none and is not cut, and the default width of 0 leaves the label as passed.
  out << '\t' << label;
  for (size_t n = label.size(); n < width; ++n) out << ' ';
  out << value << '\n';
}

// Gives words for flags, which a stream would otherwise print as 1 or 0 by default.
const char* Bool(bool value) { return value ? "true" : "false"; }

}  // namespace

// Builds the whole text in memory, section by section. The loaded values are read one after
// another with no lock around them all, so the text is not a snapshot of a single moment.
// clientLock_ is released before statsLock_ is taken, so this method does not hold the two
// together.
std::string Client::StateDumpText() {
  std::ostringstream out;
  out << "Config\n";
  // The labels of this section carry their own padding, up to the 28 characters of the longest one
  // with its space, so no width is passed.
  Line(out, "client_id:                  ", clientId_.load());
  // The two printers write to a stream, while Line wants one value, so their output is collected
  // as strings first.
  std::ostringstream protocolText, codecText;
  printClientProtocol(protocolText, protocol_);
  printCodec(codecText, static_cast<int32_t>(config_.codec));
  Line(out, "protocol:                   ", protocolText.str());
  Line(out, "codec:                      ", codecText.str());
  Line(out, "local_port:                 ", config_.local_port);
  Line(out, "server_addr:                ",
       serverAddress_.IsValid() ? serverAddress_.ToString(true) : std::string("(host transport)"));
  // A function pointer put in a stream would convert to bool and print as 1; the cast to a data
  // pointer makes it print as an address.
  Line(out, "log_callback:               ", reinterpret_cast<const void*>(config_.logging.callback));
  Line(out, "log_callback_context:       ", config_.logging.context);
  Line(out, "transport_callback:         ", reinterpret_cast<const void*>(config_.callback));
  Line(out, "transport_callback_context: ", config_.context);
  out << "\nState\n";
  Line(out, "m_configured:    ", Bool(configured_));
  Line(out, "m_started:       ", Bool(started_));
  Line(out, "m_handshaked:    ", Bool(handshaked_));
  Line(out, "m_last_error:    ", lastError_.load());
  Line(out, "m_conference_id: ", conferenceId_.load());
  Line(out, "m_rtp_ssrc:      ", rtpSsrc_.load());
  Line(out, "m_input_muted:   ", Bool(inputMuted_));
  Line(out, "m_output_muted:  ", Bool(outputMuted_));
  Line(out, "m_output_gain:   ", outputGain_.load());
  out << "\nRTP helper\n";
  // The tab passed here gives the helper's lines the same indent that Line writes.
  rtp_.Dump(out, "\t");
  out << "\nTalking flags\n";
  Line(out, "m_using_talking_flags: ", Bool(usingTalkingFlags_ != 0));
  Line(out, "m_dictionary_version:  ", dictionaryVersion_.load());
  Line(out, "m_revert_request:      ", Bool(revertRequest_ != 0));
  {
    // Held just for the walk over talkers34_, so the list cannot change under the loop by code
    // that takes this lock; the block ends it before the talker manager is dumped.
    Filum::Util::ScopedLock guard(&clientLock_);
    for (const auto& [id, level] : talkers34_) out << "\t " << id.ToString() << ' ' << level << '\n';
  }
  talkerManager_.Dump(out, "\t", "");
  out << '\n';
  // For a client that is not configured the text ends here, with no "Stats" heading and no
  // refresh.
  if (configured_) {
    // Stays held to the end of this block, because the refresh and all the lines below work on the
    // shared statistics members.
    Filum::Util::ScopedLock guard(&statsLock_);
    // Must come before the lines below, which print what the members hold after it. It is called
    // with statsLock_ already held.
    refreshStatistics();
    out << "Stats\n";
    // References into the members, not copies, so they may be read only while the lock above is
    // held.
    const OVCL_ClientStats& s = stats_;
    const OVCL_ClientTotals& t = totals_;
    Line(out, "connected_to_server: ", s.connected_to_server);
    const OVCL_AudioStats& a = s.audio_stats;
    Line(out, "local_port:          ", t.local_port);
    Line(out, "mic_clipping:        ", a.mic_clipping);
    Line(out, "echo_high:           ", t.echo_high);
    Line(out, "noise_high:          ", t.noise_high);
    Line(out, "voice_level_low:     ", t.voice_level_low);
    Line(out, "transmit_level:      ", a.transmit_level);
    Line(out, "voice_level:         ", t.voice_level);
    Line(out, "avg_gain:            ", a.avg_gain);
    Line(out, "ser:                 ", a.ser);
    Line(out, "snr:                 ", a.snr);
    Line(out, "output_level:        ", a.output_level);
    Line(out, "avg_rtt_to_as:       ", t.avg_rtt_to_as);
    Line(out, "last_rtt_to_as:      ", t.last_rtt_to_as);
    Line(out, "max_rtt_to_as:       ", t.max_rtt_to_as);
    // From here the labels have no padding of their own and Line aligns the values. The longest,
    // "out_packet_loss_burstiness_responsive:", has 38 characters and so still gets two spaces; a
    // new label of 40 or more would run into its value.
    const size_t w = 40;
    Line(out, "in_packet_rate:", s.in_packet_rate, w);
    Line(out, "in_data_rate:", s.in_data_rate, w);
    Line(out, "in_packets_total:", t.in_packets_total, w);
    Line(out, "in_data_total:", t.in_data_total, w);
    Line(out, "in_jitter:", s.in_jitter, w);
    Line(out, "in_latency:", s.in_latency, w);
    Line(out, "in_packet_loss_burstiness:", s.in_packet_loss_burstiness, w);
    Line(out, "in_packet_loss_percent:", s.in_packet_loss_percent, w);
    Line(out, "in_packet_loss_percent_responsive:", s.in_packet_loss_percent_responsive, w);
    Line(out, "in_packet_loss_burstiness_responsive:", s.in_packet_loss_burstiness_responsive, w);
    Line(out, "in_packet_loss_percent_60s:", s.in_packet_loss_percent_60s, w);
    Line(out, "in_packet_loss_burstiness_60s:", s.in_packet_loss_burstiness_60s, w);
    Line(out, "in_audio_packets_60s:", s.in_audio_packets_60s, w);
    Line(out, "downlink_packet_loss_count:", s.downlink_packet_loss_count, w);
    Line(out, "downlink_packet_loss_event_count:", s.downlink_packet_loss_event_count, w);
    Line(out, "downlink_packet_played_count:", s.downlink_packet_played_count, w);
    Line(out, "out_packet_rate:", s.out_packet_rate, w);
    Line(out, "out_data_rate:", s.out_data_rate, w);
    Line(out, "out_packets_total:", t.out_packets_total, w);
    Line(out, "out_data_total:", t.out_data_total, w);
    Line(out, "out_jitter:", s.out_jitter, w);
    Line(out, "out_latency:", s.out_latency, w);
    Line(out, "out_packet_loss_burstiness:", s.out_packet_loss_burstiness, w);
    Line(out, "out_packet_loss_percent:", s.out_packet_loss_percent, w);
    Line(out, "out_packet_loss_percent_responsive:", s.out_packet_loss_percent_responsive, w);
    Line(out, "out_packet_loss_burstiness_responsive:", s.out_packet_loss_burstiness_responsive, w);
    Line(out, "out_packet_loss_percent_60s:", s.out_packet_loss_percent_60s, w);
    Line(out, "out_packet_loss_burstiness_60s:", s.out_packet_loss_burstiness_60s, w);
    Line(out, "out_audio_packets_60s:", s.out_audio_packets_60s, w);
    Line(out, "out_correction_rate_60s:", s.out_correction_rate_60s, w);
    Line(out, "audio_total:", t.audio_total, w);
    Line(out, "conceals_total:", t.conceals_total, w);
    Line(out, "uplink_packet_loss_count:", s.uplink_packet_loss_count, w);
    Line(out, "uplink_packet_loss_event_count:", s.uplink_packet_loss_event_count, w);
    Line(out, "uplink_packet_played_count:", s.uplink_packet_played_count, w);
    Line(out, "uplink_packet_corrected_count:", s.uplink_packet_corrected_count, w);
    // Written by hand because Line takes a single value: the label, then each entry after a space,
    // all on one line.
    out << "\tdelay_percentile:";
    for (uint16_t c : t.delay_percentile) out << ' ' << c;
    // The leading newline ends the delay row, which the loop above leaves open.
    out << "\n\tjitter_percentile:";
    for (uint16_t c : t.jitter_percentile) out << ' ' << c;
    out << "\n\n";
  }
  return out.str();
}

// Wraps StateDumpText for the dumper: open, write, close.
void Client::StateDump(Filum::Util::StateDumper& dumper, const std::string& folder) {
  Filum::Util::StateDumpFile* file = dumper.Open(Filum::Util::StateDumpFile::kText, "client.txt", folder);
  // Without a file the text is not built either, so neither lock is taken and the statistics are
  // not refreshed.
  if (file == nullptr) return;
  *file->stream << StateDumpText();
  // Pairs with the successful Open above; the early return has no file to close.
  dumper.Close(file);
}

}  // namespace OVCL
