// Packet captures of the call's media and their replay: the files open with the user agent,
// and every media transport of a call is wrapped in the capture and replay layers.
#include <pjmedia/transport_pcap.h>
#include <pjsua.h>

#include <chrono>
#include <filesystem>

#include "common/ksthelpers.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"

namespace kst_loft {
namespace {
constexpr const char* kReplayFiles[kMediaCount] = {"rtpaudio.pcap", "rtpvideo.pcap", "rtpcontent.pcap"};
}

void SipManager::openPacketCaptures() {
  if (!configHandler_ || (!configHandler_->writePcap && !configHandler_->readPcap)) return;
  std::string folder;
  try {
    folder = KST::getPcapsFolder();
  } catch (const std::filesystem::filesystem_error& e) {
    LOG(LS_ERROR) << "No packet-capture folder: " << e.what();
    return;
  }
  if (configHandler_->writePcap) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
    // A writer that failed to open is left out: the call goes on without capture.
    pcapWriter_ = KS::PCapWriter::open(folder + "media" + std::to_string(seconds) + ".pcap");
  }
  if (configHandler_->readPcap) {
    logSip(4, "pcap read enabled");
    for (int i = 0; i < kMediaCount; ++i) {
      pcapReaders_[i] = std::make_unique<KS::PCapReader>(folder + kReplayFiles[i]);
      // One that cannot be read stays inert: its stream then hears nothing.
      pcapReaders_[i]->open();
    }
  }
}

void SipManager::closePacketCaptures() {
  pcapWriter_.reset();
  for (auto& reader : pcapReaders_) reader.reset();
}

pjmedia_transport* SipManager::wrapMediaTransport(std::int32_t callId, unsigned mediaIndex, pjmedia_transport* base) {
  pjmedia_endpt* endpt = createMediaEndpoint();
  pjmedia_transport* tp = base;
  if (pjmedia_transport_pcapsaver_create(endpt, tp, pcapWriter_.get(), &tp) != PJ_SUCCESS) {
    logSip(1, "Error creating adapter");
    return base;
  }
  logSip(4, "Media transport is created for call " + std::to_string(callId) + " media " + std::to_string(mediaIndex));
  tp = addSendTimeLayer(endpt, tp);
  if (mediaIndex < static_cast<unsigned>(kMediaCount) && pcapReaders_[mediaIndex]) {
    pjmedia_transport* replay = nullptr;
    if (pjmedia_transport_pcapreader_create(endpt, tp, pcapReaders_[mediaIndex].get(), &replay) == PJ_SUCCESS) {
      tp = replay;
    } else {
      logSip(1, "Error creating pcapreader transport");
    }
  }
  return tp;
}

}  // namespace kst_loft
