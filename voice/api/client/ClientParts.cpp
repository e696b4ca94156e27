/*
 * Implements the traffic snapshots and the mute and volume keeping of a client. Mute is a set of
 * reason bits, and a direction counts as muted while one bit remains. The notifying manager builds
 * on the default one and calls the engine only when a set becomes empty or stops being empty.
 */
#include "voice/api/client/ClientParts.h"

#include "voice/client/OVCL.h"

namespace OVConferenceClient {

namespace Network {

void Collector::Reset() {
  packets_.store(0);
  bytes_.store(0);
  // The bases go to zero with the totals; otherwise the next unsigned subtraction would wrap
  // around.
  snapshotPackets_ = 0;
  snapshotBytes_ = 0;
}

void Collector::Snapshot() {
  // Each total is read once, so traffic counted meanwhile falls into the next delta. Totals of 100
  // and then 150 give a delta of 50.
  const uint64_t packets = packets_.load();
  const uint64_t bytes = bytes_.load();
  packetDeltas_[next_] = static_cast<uint32_t>(packets - snapshotPackets_);
  byteDeltas_[next_] = bytes - snapshotBytes_;
  next_ = (next_ + 1) % kRing;
  if (fill_ < kRing) ++fill_;
  snapshotPackets_ = packets;
  snapshotBytes_ = bytes;
}

uint32_t Collector::PacketDelta(size_t back) const {
  if (back >= fill_) return 0;
  // Here back 0 is the newest entry. With next_ 0 it reads slot (0 + 10 - 1 - 0) % 10 = 9; adding
  // kRing keeps the unsigned index from wrapping.
  return packetDeltas_[(next_ + kRing - 1 - back) % kRing];
}

}  // namespace Network

namespace {
int32_t MapVolumeResult(int32_t r) {
  if (r == 0) return 0;
  return r == 14 ? 6 : 34;
}
}  // namespace

bool DefaultAudioManager::SetInputMute(bool mute, uint32_t reasons) {
  // With reasons 1 and 2 set the value is 3; clearing 1 leaves 2, so the input stays muted.
  input_ = mute ? (input_ | reasons) : (input_ & ~reasons);
  return true;
}

bool DefaultAudioManager::SetOutputMute(bool mute, uint32_t reasons) {
  output_ = mute ? (output_ | reasons) : (output_ & ~reasons);
  return true;
}

int32_t DefaultAudioManager::SetOutputVolume(float volume) {
  // Written as a negated range so that NaN is refused too.
  if (!(volume >= 0.0f && volume <= 4.0f)) return 6;
  int32_t r = ApplyOutputVolume(volume);
  // Stored only on success, so GetOutputVolume keeps the last accepted value.
  if (r == 0) volume_ = volume;
  return r;
}

int32_t DefaultAudioManager::ApplyOutputVolume(float volume) {
  return MapVolumeResult(OVCL_SetOutputVolume(nullptr, volume));
}

void DefaultAudioManager::Dump(std::ostream& out, const std::string& prefix, const std::string&) {
  out << prefix << "input_mute: " << input_ << "\n";
  out << prefix << "output_mute: " << output_ << "\n";
  out << prefix << "output_volume: " << volume_ << "\n";
}

bool NotifyingAudioManager::SetInputMute(bool mute, uint32_t reasons) {
  const bool wasEmpty = input_ == 0;
  DefaultAudioManager::SetInputMute(mute, reasons);
  // Going from reason 1 to 3 changes nothing for the engine, so it is not called.
  if ((input_ == 0) == wasEmpty) return true;
  if (OVCL_MuteMic(engine_, mute ? 1 : 0) != 0) {
    // When the engine refuses, the reasons are turned back so that GetInputMute answers as it did
    // before the call.
    input_ = mute ? (input_ & ~reasons) : (input_ | reasons);
    return false;
  }
  return true;
}

bool NotifyingAudioManager::SetOutputMute(bool mute, uint32_t reasons) {
  const bool wasEmpty = output_ == 0;
  DefaultAudioManager::SetOutputMute(mute, reasons);
  if ((output_ == 0) == wasEmpty) return true;
  if (OVCL_Mute(engine_, mute ? 1 : 0) != 0) {
    output_ = mute ? (output_ & ~reasons) : (output_ | reasons);
    return false;
  }
  return true;
}

int32_t NotifyingAudioManager::ApplyOutputVolume(float volume) {
  return MapVolumeResult(OVCL_SetOutputVolume(engine_, volume));
}

void NotifyingAudioManager::Dump(std::ostream& out, const std::string& prefix, const std::string& indent) {
  DefaultAudioManager::Dump(out, prefix, indent);
  out << prefix << "ovcl_handle: " << engine_ << "\n";
}

}  // namespace OVConferenceClient
