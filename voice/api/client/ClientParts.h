// The smaller parts of an external-RTP client: its packet and byte counters, its mute and
// volume keepers, and the binding of the host's RTP-send callback.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

#include "voice/api/ClientStatisticsCache.h"
#include "voice/api/EngineAccess.h"
#include "voice/client/OVCL_Types.h"

namespace OVConferenceClient {

namespace Network {

// Packet and byte counts of one direction. The network thread counts while the tick thread
// takes snapshots, so the counters are atomic and need no lock.
class Collector : public PacketCollector {
 public:
  static constexpr size_t kRing = 10;

  void Count(uint64_t bytes) {
    packets_.fetch_add(1);
    bytes_.fetch_add(bytes);
  }
  bool GetCounts(uint64_t& packets, uint64_t& bytes) override {
    packets = packets_.load();
    bytes = bytes_.load();
    return true;
  }
  void Reset();
  // Keeps the change since the last snapshot in the rings; a full ring drops its oldest.
  void Snapshot();
  size_t RingFill() const { return fill_; }
  uint32_t PacketDelta(size_t back) const;

 private:
  std::atomic<uint64_t> packets_{0};
  std::atomic<uint64_t> bytes_{0};
  uint64_t snapshotPackets_ = 0;
  uint64_t snapshotBytes_ = 0;
  std::array<uint32_t, kRing> packetDeltas_{};
  std::array<uint64_t, kRing> byteDeltas_{};
  size_t fill_ = 0;
  size_t next_ = 0;
};

class ReceiveCollector : public Collector {};
class SendCollector : public Collector {};

struct DataCollector {
  ReceiveCollector received;
  SendCollector sent;
};

}  // namespace Network

// Mute reasons and output volume while no engine client runs.
class DefaultAudioManager : public AudioManager {
 public:
  DefaultAudioManager() = default;
  DefaultAudioManager(uint32_t inputReasons, uint32_t outputReasons, float volume)
      : input_(inputReasons), output_(outputReasons), volume_(volume) {}
  bool GetInputMute() override { return input_ != 0; }
  bool SetInputMute(bool mute, uint32_t reasons) override;
  bool GetOutputMute() override { return output_ != 0; }
  bool SetOutputMute(bool mute, uint32_t reasons) override;
  int32_t SetOutputVolume(float volume) override;
  float GetOutputVolume() override { return volume_; }
  virtual void Dump(std::ostream& out, const std::string& prefix, const std::string& indent);
  virtual int32_t ApplyOutputVolume(float volume);

  uint32_t InputReasons() const { return input_; }
  uint32_t OutputReasons() const { return output_; }

 protected:
  uint32_t input_ = 0;
  uint32_t output_ = 0;
  float volume_ = 1.0f;
};

// The same while an engine client runs: every change that mutes or unmutes reaches it.
class NotifyingAudioManager : public DefaultAudioManager {
 public:
  NotifyingAudioManager(uint32_t inputReasons, uint32_t outputReasons, float volume)
      : DefaultAudioManager(inputReasons, outputReasons, volume) {}
  void SetEngineClient(OVCL_Handle handle) { engine_ = handle; }
  bool SetInputMute(bool mute, uint32_t reasons) override;
  bool SetOutputMute(bool mute, uint32_t reasons) override;
  void Dump(std::ostream& out, const std::string& prefix, const std::string& indent) override;
  int32_t ApplyOutputVolume(float volume) override;

 private:
  OVCL_Handle engine_ = nullptr;
};

// The host's RTP-send callback and its context; a missing callback does nothing.
class RtpAudioCallbackBinder {
 public:
  using Callback = int32_t (*)(void* client, const void* packet, int32_t size, void* context);
  RtpAudioCallbackBinder() = default;
  RtpAudioCallbackBinder(Callback callback, void* context) : callback_(callback), context_(context) {}
  void operator()(int32_t client, const void* data, uint32_t size) const {
    if (callback_ != nullptr) {
      callback_(reinterpret_cast<void*>(static_cast<intptr_t>(client)), data, static_cast<int32_t>(size), context_);
    }
  }

 private:
  Callback callback_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace OVConferenceClient
