/*
 * Creates client objects and numbers them from one counter held by the factory. A new client takes
 * the next id, then the configuration decides its kind: with an RTP audio callback and a library
 * at hand it becomes an RtpClient wired to that callback, otherwise the placeholder class defined
 * here. Cloning draws its id from the same counter and leaves the copying to the client. The
 * caller owns the result and has to test it, since the pointer can come back empty.
 */
#include "voice/api/client/ClientFactory.h"

#include <new>
#include <ostream>

#include "voice/api/client/RtpClient.h"

namespace OVConferenceClient {
namespace {

// Stands in for a client of the library's own SIP conference mode, which this system does not
// carry: it exists, keeps its id and answers every conference operation "not supported".
class SipModeClient : public ConfClientInterface {
 public:
  explicit SipModeClient(int32_t id) : id_(id) {}
  // A null clone makes CreateClone hand back an empty pointer for this kind of client.
  ConfClientInterface* Clone(int32_t) override { return nullptr; }
  // Starting and stopping succeed, so a host can run the usual life cycle on this object.
  int32_t Initialize(int32_t) override { return 0; }
  int32_t Shutdown() override { return 0; }
  int32_t JoinReferredConference(const void*, const void*) override { return 38; }
  int32_t JoinConference(const void*) override { return 38; }
  int32_t LeaveConference() override { return 38; }
  // Nothing is written to the out parameter here or in the getters below that answer 38, so check
  // the result before reading it.
  int32_t GetClientStats(OVCCL_ClientStats&) override { return 38; }
  int32_t GetNegotiatedProtocol(int32_t*) override { return 38; }
  int32_t GetTalkingLevels(OVCCL_TalkerLevel*, uint32_t*) override { return 38; }
  int32_t SetNetworkType(int32_t) override { return 0; }
  int32_t SetSystemInfoField(const char*, const char*) override { return 38; }
  int32_t AddSipCustomHeader(const char*, const char*) override { return 38; }
  int32_t ClearSipCustomHeader() override { return 38; }
  // The id itself, widened to pointer size: id 7 becomes the pointer value 7. It must not be
  // dereferenced, and it changes when SetId is called.
  void* GetHandle() override { return reinterpret_cast<void*>(static_cast<intptr_t>(id_)); }
  int32_t SetFecDelay(int32_t) override { return 38; }
  int32_t SetFecBitrate(int32_t) override { return 38; }
  int32_t GetCodec() override { return 4; }
  int32_t GetConferenceUri(char*, uint32_t) override { return 38; }
  void SetId(int32_t id) override { id_ = id; }
  int32_t GetId() const override { return id_; }
  void GetStatus(ConfClientState& out) override { out = ConfClientState::Pending(); }
  void SetListener(ConfClientListener*) override {}
  int32_t SendTransferStateUpdate(const char*, int32_t, int32_t) override { return 38; }
  int32_t Swap(ConfClientInterface*) override { return 34; }
  int32_t SendSipInfoMessage(void**, const char**, const char*) override { return 38; }
  int32_t SendOutOfBandDtmf(const char*, uint32_t) override { return 38; }
  int32_t SetDownlinkMinimumLatency(int32_t) override { return 38; }
  int32_t GetDownlinkMinimumLatency(int32_t*) override { return 38; }
  void CreateStateDump(OVCL::StateDumpContent&, std::string&) override {}
  std::ostream& Dump(std::ostream& out, const std::string& prefix, const std::string&) override {
    return out << prefix << "id: " << id_ << "\n";
  }
  void OnSIPSessionsTick() override {}
  void OnQualityAlarmTick() override {}
  void OnDeviceRoutingChange() override {}
  void OnLogCallbacksTick() override {}
  void OnStatUpdateTick() override {}
  bool GetInputMute() override { return false; }
  // False tells the caller that the mute was not taken, which agrees with GetInputMute staying
  // false.
  bool SetInputMute(bool, uint32_t) override { return false; }
  bool GetOutputMute() override { return false; }
  bool SetOutputMute(bool, uint32_t) override { return false; }
  int32_t SetOutputVolume(float) override { return 38; }
  float GetOutputVolume() override { return 1.0f; }

 private:
  int32_t id_;
};

}  // namespace

std::unique_ptr<ConfClientInterface> ConfClientFactory::CreateClient(RtpClientLibrary* library,
                                                                     const OVCCL_Config& config,
                                                                     Filum::Util::LogFrontend& log) {
  // The first client after construction or ResetClientIds gets 1, the next 2. The counter is a
  // plain integer with no lock here, so calls must not overlap.
  const int32_t id = nextId_++;
  // Both are needed: the callback selects the kind, and the library is dereferenced below. A
  // callback without a library therefore ends in the placeholder.
  if (config.rtp_audio_callback != nullptr && library != nullptr) {
    log.Log("", Filum::Util::DEBUG,
            "CreateClient : Creating client object supporting external RTP audio communication with id: %lld",
            static_cast<long long>(id));
    RtpAudioCallbackBinder binder(config.rtp_audio_callback, config.callback_context);
    // With nothrow, a failed allocation yields null and so an empty pointer instead of
    // std::bad_alloc.
    return std::unique_ptr<ConfClientInterface>(new (std::nothrow) RtpClient(binder, id, *library));
  }
  log.Log("", Filum::Util::DEBUG, "CreateClient : Creating client object with id: %lld", static_cast<long long>(id));
  return std::unique_ptr<ConfClientInterface>(new (std::nothrow) SipModeClient(id));
}

std::unique_ptr<ConfClientInterface> ConfClientFactory::CreateClone(ConfClientInterface& client,
                                                                    Filum::Util::LogFrontend& log) {
  const int32_t id = nextId_++;
  log.Log("", Filum::Util::DEBUG, "CreateClient : Creating client object clone with id: %lld",
          static_cast<long long>(id));
  return std::unique_ptr<ConfClientInterface>(client.Clone(id));
}

}  // namespace OVConferenceClient
