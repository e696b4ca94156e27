// The page's microphone and speaker choice made concrete: defaults, the headset pairing of a
// microphone and speaker of one USB device, the configuration's exclusions, the level probe of
// an automatic built-in microphone, and the labels of the automatic entries.
#include <pjsua.h>

#include "common/AudioFeatures.h"
#include "talk/media/devices/audiodevconfig.h"
#include "marrow/clientcore/callmanager/DeviceManagerSlots.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"

namespace kst_loft {
namespace {

// Replaces the id "-1" on either side with a real device, then switches to the result.
// selectAudioDevices drives this: it works on copies of the lists taken under devicesLock_, tries
// to match microphone and speaker by hardware key, falls back to the automatic pick of a side, and
// records how each side was decided. probeMicLevel runs later, by delayed message, and may ask for
// another selection if the microphone stays silent. updateAutomaticDeviceLabel works from the
// finished selection and from the automatic picks remembered in autoMicId_ and autoSpeakerId_.
constexpr std::int32_t kAuto = 0;
// The side was left automatic and took its device from the hardware key of the other side, so it
// still counts as automatic when the labels are worked out.
constexpr std::int32_t kPaired = 1;
constexpr std::int32_t kManual = 2;
const std::string kAutomaticId = "-1";
constexpr const char* kPreferred = "kst_loft::tamberSipManager::getPreferredDeviceId";

// The result points into the caller's vector and lasts only as long as that vector is neither
// changed nor destroyed. Null means the id is not listed.
const DeviceEntry* entryWithId(const std::vector<DeviceEntry>& list, const std::string& id) {
  for (const DeviceEntry& e : list)
    if (e.id == id) return &e;
  return nullptr;
}

}  // namespace

// Fills out from one of two sources and returns false, with out untouched, for an empty id or the
// automatic entry, which have no hardware behind them. Keys are comparable only when read with the
// same prefixed value: pairing uses false on both sides, the configuration lookup uses true.
bool tamberSipManager::readDeviceIdentity(bool capture, const std::string& id, DeviceIdentity& out, bool prefixed) {
  if (id.empty() || id == kAutomaticId) return false;
  // Both conditions must hold; the feature alone, without an active core audio slot, still goes
  // through BuildAudioDeviceConfigKey.
  const bool viaManager = getAudioFeatures().get(AudioFeature::WinCoreAudioImprovementsPhase2) &&
                          deviceSlots_->coreAudioActive();
  if (viaManager) {
    return deviceManager_->GetAudioHardwareDetails(capture ? 1 : 0, id, &out.vendor, &out.product, &out.bus, &out.key,
                                                   prefixed);
  }
  return BuildAudioDeviceConfigKey(capture ? kAudioConfigCapture : 2, id, out.vendor, out.product, out.bus, out.key,
                                   prefixed);
}

// Takes the communications default, whereas probeMicLevel falls back to the console default. The
// name comes before the id here, the reverse of getAutomaticMic and getAutomaticSpeaker; both are
// strings, so a swapped call still compiles.
void tamberSipManager::getDefaultDeviceId(bool isMic, std::string& name, std::string& id) {
  LOG(LS_INFO) << "kst_loft::tamberSipManager::getDefaultDeviceId" << (isMic ? ": mic" : ": spk");
  if (isMic) {
    deviceManager_->UpdateDefaultInputDevices();
    const cricket::Device d = deviceManager_->communicationsInput();
    name = d.name, id = d.id;
  } else {
    deviceManager_->UpdateDefaultOutputDevices();
    const cricket::Device d = deviceManager_->communicationsOutput();
    name = d.name, id = d.id;
  }
}

// Walks the list in order and takes the first device, not built in, whose unprefixed key equals
// the given one. kind 1 reads identities as microphones and 2 as speakers, so it has to agree with
// the list passed. name and id are written only on a match; callers pass fields of the current
// choice and rely on them surviving a failed search.
bool tamberSipManager::findPairedDevice(int kind, const std::vector<DeviceEntry>& list, std::string& name,
                                        std::string& id, const std::string& key) {
  for (const DeviceEntry& entry : list) {
    if (entry.value != 0) continue;  // built in
    DeviceIdentity identity;
    if (!readDeviceIdentity(kind == 1, entry.id, identity, false) || identity.key != key) continue;
    name = entry.name, id = entry.id;
    LOG(LS_INFO) << "Macthing device name: " << name << " id:" << id;
    LOG(LS_INFO) << "Matching device id: " << key;
    return true;
  }
  return false;
}

// Needs a key without prefix, because the speakers are read that way: "MIC:abc" is cut to "abc"
// before the comparison. key is taken by value so the cut does not reach the caller. The method
// takes devicesLock_, a plain std::mutex, so it must not be called with that lock held.
bool tamberSipManager::isUsbPair(const std::string& bus, std::string key) {
  if (key.rfind("MIC:", 0) == 0) key.erase(0, 4);
  std::vector<DeviceEntry> speakers;
  {
    std::lock_guard<std::mutex> lock(devicesLock_);
    speakers = devices_.speakers;
  }
  std::string name, id;
  return bus == "USB" && findPairedDevice(2, speakers, name, id, key);
}

// Remembers the verdict per device id, so later checks need not read the hardware again. An id
// already in the map keeps its first verdict; it has to be removed before it can be judged anew.
void tamberSipManager::updateUsbOnThunderboltMap(const std::string& id, bool add, bool isCapture) {
  if (add) {
    if (usbOnThunderboltMap_.count(id)) {
      LOG(LS_INFO) << "devGuid \"" << id << "\" already part of USBOnThunderboltMap";
      return;
    }
    DeviceIdentity identity;
    // A device whose identity cannot be read is entered as false, the same answer
    // isUsbOnThunderbolt gives for an id it does not know.
    const bool behind = readDeviceIdentity(isCapture, id, identity, false) &&
                        isUSBDeviceOnThunderbolt(identity.bus, identity.vendor, identity.product);
    usbOnThunderboltMap_[id] = behind;
    LOG(LS_INFO) << "Adding devGuid \"" << id << "\" to USBOnThunderboltMap, with value " << (behind ? "True" : "False");
  } else if (usbOnThunderboltMap_.erase(id)) {
    LOG(LS_INFO) << "Removing \"" << id << "\" from USBOnThunderboltMap";
  }
}

bool tamberSipManager::isUsbOnThunderbolt(const std::string& id) const {
  auto it = usbOnThunderboltMap_.find(id);
  return it != usbOnThunderboltMap_.end() && it->second;
}

// Starts from the default microphone and then looks for something better: without the exclusion
// feature a USB headset, with it the choice of getPreferredDeviceId. A default that is built in or
// not listed arms the level probe first, and a later switch to an external device calls the probe
// off. startProbe false is for labelling, which wants the answer without a probe message being
// posted or cleared.
void tamberSipManager::getAutomaticMic(std::string& id, std::string& name, bool startProbe) {
  getDefaultDeviceId(true, name, id);
  LOG(LS_INFO) << "Default microphone device: " << name << " " << id;
  std::vector<DeviceEntry> microphones, speakers;
  {
    std::lock_guard<std::mutex> lock(devicesLock_);
    microphones = devices_.microphones;
    speakers = devices_.speakers;
  }
  talk_base::Thread* t = sipThread();
  const DeviceEntry* current = entryWithId(microphones, id);
  if (!current || current->value != 0) {
    unsigned level = 0;
    pjsua_snd_get_setting(PJMEDIA_AUD_DEV_CAP_INPUT_SIGNAL_METER, &level);
    micLevel_ = static_cast<std::int32_t>(level);
    // The counters start afresh with the probe, so signal heard in an earlier probe cannot vouch
    // for this microphone.
    probeRoundsWithSignal_ = 0;
    probeRoundsLeft_ = kProbeRounds;
    LOG(LS_INFO) << "Selected microphone is Automatic Device. Starting checking level";
    if (startProbe && t) t->PostDelayed(kProbeStepMs, this, MSG_PROBE_MIC_LEVEL);
  }
  const bool thunderbolt = hasMeetingFeature("deprefer_usb_on_thunderbolt");
  auto cancelProbe = [&] {
    if (startProbe && t) t->Clear(this, MSG_PROBE_MIC_LEVEL);
  };
  if (!hasMeetingFeature("audio_device_auto_selection_blacklist")) {
    // A USB microphone with a speaker of the same device: a headset.
    auto headset = [&](const std::string& micId) {
      DeviceIdentity identity;
      std::string pairName, pairId;
      return readDeviceIdentity(true, micId, identity, false) && identity.bus == "USB" &&
             !(thunderbolt && isUsbOnThunderbolt(micId)) && findPairedDevice(2, speakers, pairName, pairId, identity.key);
    };
    // The default is tried before the list, so a default that is itself a headset wins over others
    // listed earlier.
    if (headset(id)) {
      cancelProbe();
      return;
    }
    for (const DeviceEntry& entry : microphones) {
      if (!headset(entry.id)) continue;
      cancelProbe();
      id = entry.id, name = entry.name;
      autoMicId_ = id, autoMicName_ = name;
      return;
    }
  } else {
    LOG(LS_INFO) << "mBiasedAudioDeviceAutoSelection enabled";
    LOG(LS_INFO) << "kst_loft::tamberSipManager::getAutomaticMic" << ": default-micName: " << name
                 << " default-micId: " << id;
    // Remembers whether the default called for the probe, because id is about to be overwritten.
    // The probe is dropped only if the preferred device turns out to be listed and not built in.
    const bool armed = !current || current->value != 0;
    getPreferredDeviceId(true, name, id);
    const DeviceEntry* chosen = entryWithId(microphones, id);
    if (armed && chosen && chosen->value == 0) cancelProbe();
  }
  autoMicId_ = id, autoMicName_ = name;
}

// No headset search happens here; matching the speaker to a microphone is left to
// selectAudioDevices, which tries it before calling this.
void tamberSipManager::getAutomaticSpeaker(std::string& id, std::string& name) {
  getDefaultDeviceId(false, name, id);
  LOG(LS_INFO) << "Default speaker device: " << name << " " << id;
  if (hasMeetingFeature("audio_device_auto_selection_blacklist")) {
    LOG(LS_INFO) << "mBiasedAudioDeviceAutoSelection enabled";
    getPreferredDeviceId(false, name, id);
  }
  autoSpeakerId_ = id, autoSpeakerName_ = name;
}

// name and id come in as the default device and go out unchanged when the list is empty or nothing
// beats that default. Devices are ranked first by not being excluded, then, for microphones, by
// having a speaker of the same USB device.
void tamberSipManager::getPreferredDeviceId(bool isCapture, std::string& name, std::string& id) {
  std::vector<DeviceEntry> list;
  {
    std::lock_guard<std::mutex> lock(devicesLock_);
    list = isCapture ? devices_.microphones : devices_.speakers;
  }
  if (list.empty()) {
    LOG(LS_ERROR) << "No " << (isCapture ? "audio input" : "audio output") << " devices to choose from! Aborting "
                  << kPreferred;
    return;
  }
  const int direction = isCapture ? kAudioConfigCapture : 2;
  const bool thunderbolt = hasMeetingFeature("deprefer_usb_on_thunderbolt");
  // Blacklisted: the device's configuration entry says "automatic" 0.
  auto judge = [&](const std::string& deviceId, bool& blacklisted, bool& usbPair) {
    DeviceIdentity identity;
    if (!readDeviceIdentity(isCapture, deviceId, identity, true)) return false;
    blacklisted = GetAudioDeviceConfigValue(direction, deviceId, identity.vendor, identity.bus, identity.key,
                                            configHandler());
    usbPair = false;
    if (isCapture) {
      if (thunderbolt && isUsbOnThunderbolt(deviceId)) {
        LOG(LS_INFO) << "USB device is on Thunderbolt. Hence, not treating as USB pair";
      } else {
        usbPair = isUsbPair(identity.bus, identity.key);
      }
    }
    return true;
  };
  // A default that cannot be read keeps these values and so ranks lowest: the first readable
  // device that is not excluded replaces it.
  bool blacklisted = true, usbPair = false;
  if (judge(id, blacklisted, usbPair)) {
    DeviceIdentity identity;
    readDeviceIdentity(isCapture, id, identity, true);
    LOG(LS_INFO) << kPreferred << ". Default device=" << identity.key << ", isDefaultDeviceBlacklisted="
                 << int(blacklisted) << ", isDefaultDeviceUSBPair=" << int(usbPair);
  }
  const DeviceEntry* chosen = nullptr;
  for (const DeviceEntry& entry : list) {
    if (entry.id == kAutomaticId) continue;
    // Stops once the device held cannot be beaten: for a speaker, not excluded; for a microphone,
    // not excluded and also a USB pair.
    if (!blacklisted && (!isCapture || usbPair)) break;
    bool candidateBlacklisted = false, candidatePair = false;
    if (!judge(entry.id, candidateBlacklisted, candidatePair)) continue;
    DeviceIdentity identity;
    readDeviceIdentity(isCapture, entry.id, identity, true);
    LOG(LS_INFO) << "Checking device=" << identity.key << ", isCandidateDeviceBlacklisted=" << int(candidateBlacklisted)
                 << ", isCandidateDeviceUSBPair=" << int(candidatePair);
    // Exclusion outweighs pairing. Say the default microphone is excluded: a candidate that is
    // allowed but unpaired replaces it, and a later one that is allowed and paired replaces that.
    // An excluded pair does not displace an allowed microphone, and between equals the earlier one
    // stays.
    const bool better = (blacklisted && !candidateBlacklisted) ||
                        (blacklisted == candidateBlacklisted && isCapture && !usbPair && candidatePair);
    if (!better) continue;
    chosen = &entry;
    blacklisted = candidateBlacklisted;
    usbPair = candidatePair;
    LOG(LS_INFO) << "Switched to above device";
  }
  if (!chosen) {
    LOG(LS_INFO) << kPreferred << ":No preferred device found, so default device will be used!";
  } else {
    name = chosen->name, id = chosen->id;
  }
  LOG(LS_INFO) << kPreferred << " : For capture=" << int(isCapture) << ", Chosen device is=" << name << "(" << id
               << "), isBlacklisted=" << int(blacklisted) << ", isUSBPair=" << int(usbPair);
}

// choice is a copy that is rewritten step by step until both ids name real devices. A side chosen
// by hand keeps its device; an automatic side first looks for the partner of the other side, then
// falls back to its own automatic pick.
void tamberSipManager::selectAudioDevices(LocalMediaInfo choice) {
  // Picks left from an earlier selection would otherwise be reused by updateAutomaticDeviceLabel,
  // which trusts these fields when they are filled.
  autoMicId_.clear(), autoMicName_.clear(), autoSpeakerId_.clear(), autoSpeakerName_.clear();
  std::vector<DeviceEntry> microphones, speakers;
  {
    // The lists are copied so that the lock is free again before the calls below, several of which
    // take it themselves.
    std::lock_guard<std::mutex> lock(devicesLock_);
    microphones = devices_.microphones;
    speakers = devices_.speakers;
  }
  talk_base::Thread* t = sipThread();
  std::int32_t micKind = kManual, speakerKind = kManual;
  const bool autoMic = choice.MicrophoneID == kAutomaticId;
  const bool autoSpeaker = choice.SpeakerID == kAutomaticId;
  DeviceIdentity identity;
  if (autoMic && autoSpeaker) {
    // With both sides automatic the microphone leads, since the speaker is then sought by the
    // microphone's key.
    getAutomaticMic(choice.MicrophoneID, choice.Microphone, true);
    readDeviceIdentity(true, choice.MicrophoneID, identity, false);
    LOG(LS_INFO) << "Microphone id: " << identity.key;
    micKind = speakerKind = kAuto;
    // The result of the read above is not checked, so an empty key has to be ruled out here before
    // it is compared with the speakers' keys.
    if (!identity.key.empty() && findPairedDevice(2, speakers, choice.Speaker, choice.SpeakerID, identity.key)) {
      speakerKind = kPaired;
    } else {
      LOG(LS_INFO) << "No matching device found.";
      getAutomaticSpeaker(choice.SpeakerID, choice.Speaker);
      DeviceIdentity speaker;
      // The second try runs the other way. If the automatic speaker has key K and a listed
      // microphone has K too, that microphone replaces the automatic one: micKind becomes 1 and
      // speakerKind stays 0. The probe is cleared because it was meant for the microphone just
      // given up.
      if (readDeviceIdentity(false, choice.SpeakerID, speaker, false) &&
          findPairedDevice(1, microphones, choice.Microphone, choice.MicrophoneID, speaker.key)) {
        if (t) t->Clear(this, MSG_PROBE_MIC_LEVEL);
        micKind = kPaired;
      }
    }
  } else if (!autoMic && autoSpeaker) {
    const bool readable = readDeviceIdentity(true, choice.MicrophoneID, identity, false);
    LOG(LS_INFO) << "Microphone id: " << identity.key << " manually selected";
    if (readable && findPairedDevice(2, speakers, choice.Speaker, choice.SpeakerID, identity.key)) {
      LOG(LS_INFO) << "Using paired speaker " << identity.key;
      speakerKind = kPaired;
    } else {
      LOG(LS_INFO) << "No matching device found. Using automatic speaker " << identity.key;
      getAutomaticSpeaker(choice.SpeakerID, choice.Speaker);
      speakerKind = kAuto;
    }
  } else if (autoMic && !autoSpeaker) {
    const bool readable = readDeviceIdentity(false, choice.SpeakerID, identity, false);
    LOG(LS_INFO) << "Speaker id: " << identity.key;
    // A paired microphone is taken without getAutomaticMic, so no level probe is started for it.
    if (readable && findPairedDevice(1, microphones, choice.Microphone, choice.MicrophoneID, identity.key)) {
      LOG(LS_INFO) << "Using paired mic " << identity.key;
      micKind = kPaired;
    } else {
      LOG(LS_INFO) << "No matching device found Using automatic mic " << identity.key;
      getAutomaticMic(choice.MicrophoneID, choice.Microphone, true);
      micKind = kAuto;
    }
  } else {
    LOG(LS_INFO) << "Using manually selected mic and speakers mic = " << choice.Microphone
                 << " spkr = " << choice.Speaker;
  }
  choice.MicrophoneSelection = micKind;
  choice.SpeakerSelection = speakerKind;
  // Has to come before ChangeDevices: it compares the new ids with currentDevices() to find out
  // which side is changing.
  applyDeviceSelection(choice);
  deviceChoice_ = choice;
  ChangeDevices(choice);
  DeviceIdentity mic, speaker;
  // "-3" is kept as the key when the identity of the device cannot be read.
  selectedMicKey_ = readDeviceIdentity(true, choice.MicrophoneID, mic, false) ? mic.key : "-3";
  selectedSpeakerKey_ = readDeviceIdentity(false, choice.SpeakerID, speaker, false) ? speaker.key : "-3";
  if (hasMeetingFeature("label_automatic_device")) {
    updateAutomaticDeviceLabel(micKind, speakerKind, choice.MicrophoneID, choice.Microphone, choice.SpeakerID,
                               choice.Speaker);
  }
  post(MSG_GET_VOLUME_STATS);
}

// Handles one probe message at a time. While rounds are left it takes a reading and posts itself
// again; the message that finds none left makes the decision. With 3 rounds, three messages read
// the meter and the fourth decides. A single reading other than 0 is enough to keep the
// microphone.
void tamberSipManager::probeMicLevel() {
  talk_base::Thread* t = sipThread();
  if (probeRoundsLeft_ != 0) {
    unsigned level = 0;
    pjsua_snd_get_setting(PJMEDIA_AUD_DEV_CAP_INPUT_SIGNAL_METER, &level);
    micLevel_ = static_cast<std::int32_t>(level);
    LOG(LS_INFO) << "Microphone level is: " << micLevel_;
    --probeRoundsLeft_;
    if (micLevel_ != 0) ++probeRoundsWithSignal_;
    if (t) t->PostDelayed(kProbeStepMs, this, MSG_PROBE_MIC_LEVEL);
    return;
  }
  deviceManager_->UpdateDefaultInputDevices();
  deviceManager_->UpdateDefaultOutputDevices();
  const cricket::Device mic = deviceManager_->consoleInput();
  const cricket::Device speaker = deviceManager_->consoleOutput();
  if (probeRoundsWithSignal_ > 0) {
    LOG(LS_INFO) << "Microphone level determined " << probeRoundsWithSignal_ << " times";
    return;
  }
  LOG(LS_INFO) << "No level determined.";
  // One side with a default is enough to go on; the switch is given up only if both ids are empty
  // or the engine type is 2.
  if (audioEngineType_ == 2 || (mic.id.empty() && speaker.id.empty())) return;
  // Starting from the current devices keeps the other fields, such as the camera, as they are
  // while both audio sides are replaced.
  LocalMediaInfo next = currentDevices();
  next.Microphone = mic.name, next.MicrophoneID = mic.id, next.MicrophoneSource = mic.extra_info;
  next.Speaker = speaker.name, next.SpeakerID = speaker.id, next.SpeakerSource = speaker.extra_info;
  LOG(LS_INFO) << "Switching Mic to: " << mic.name << " " << mic.id;
  LOG(LS_INFO) << "Also changing speakers to " << speaker.name << " " << speaker.id;
  post(MSG_SELECT_AUTOMATIC_MIC, next);
}

// Works out which device each automatic entry should name, including on a side where the user
// picked a device by hand, and renames the first entry of each list to match. If both sides were
// decided automatically, the devices passed in are the answer and no branch below applies.
void tamberSipManager::updateAutomaticDeviceLabel(std::int32_t micKind, std::int32_t speakerKind,
                                                  const std::string& micId, const std::string& micName,
                                                  const std::string& speakerId, const std::string& speakerName) {
  LOG(LS_INFO) << "updateAutomaticDeviceLabel inputs: mic selection:" << deviceSelectionName(micKind)
               << ";mic id: " << micId << ";mic name:" << micName << ";speaker selection:"
               << deviceSelectionName(speakerKind) << ";spkr id:" << speakerId << ";spkr name:" << speakerName;
  const LocalMediaInfo& current = currentDevices();
  if (current.MicrophoneID.empty() && current.SpeakerID.empty()) {
    LOG(LS_INFO) << "No audio device is available in the system, so no automatic label processing is required";
    return;
  }
  std::vector<DeviceEntry> microphones, speakers;
  {
    std::lock_guard<std::mutex> lock(devicesLock_);
    microphones = devices_.microphones;
    speakers = devices_.speakers;
  }
  // Prefers the pick remembered during this selection; if there is none it is worked out again,
  // without starting a probe just for a label.
  auto automaticMic = [&](std::string& id, std::string& name) {
    if (!autoMicId_.empty() && !autoMicName_.empty()) {
      id = autoMicId_, name = autoMicName_;
    } else {
      getAutomaticMic(id, name, false);
    }
  };
  auto automaticSpeaker = [&](std::string& id, std::string& name) {
    if (!autoSpeakerId_.empty() && !autoSpeakerName_.empty()) {
      id = autoSpeakerId_, name = autoSpeakerName_;
    } else {
      getAutomaticSpeaker(id, name);
    }
  };
  // The device of one side whose hardware key equals that of the other side's device.
  auto pairOf = [&](bool capture, const std::string& otherId, std::string& id, std::string& name) {
    DeviceIdentity other;
    return readDeviceIdentity(!capture, otherId, other, false) &&
           findPairedDevice(capture ? 1 : 2, capture ? microphones : speakers, name, id, other.key);
  };
  std::string labelMicId = micId, labelMicName = micName, labelSpkId = speakerId, labelSpkName = speakerName;
  const bool micAuto = micKind != kManual, spkAuto = speakerKind != kManual;
  // The microphone label is the device in use. The speaker label shows what full automatic would
  // give, as in selectAudioDevices: the partner of the automatic microphone, or else the automatic
  // speaker.
  if (micAuto && !spkAuto) {
    std::string autoId, autoName;
    automaticMic(autoId, autoName);
    if (!pairOf(false, autoId, labelSpkId, labelSpkName)) automaticSpeaker(labelSpkId, labelSpkName);
  } else if (!micAuto && spkAuto) {
    automaticMic(labelMicId, labelMicName);
    std::string pairId, pairName;
    if (!pairOf(false, labelMicId, pairId, pairName)) {
      std::string autoSpkId, autoSpkName;
      automaticSpeaker(autoSpkId, autoSpkName);
      pairOf(true, speakerId, labelMicId, labelMicName);
    }
  } else if (!micAuto && !spkAuto) {
    if (!pairOf(true, speakerId, labelMicId, labelMicName)) automaticMic(labelMicId, labelMicName);
    if (!pairOf(false, micId, labelSpkId, labelSpkName)) automaticSpeaker(labelSpkId, labelSpkName);
  }
  LOG(LS_INFO) << "Current selected device names, mic id:" << current.MicrophoneID << ";mic name: " << current.Microphone
               << ";spkr id:" << current.SpeakerID << ";spkr name:" << current.Speaker;
  std::vector<ChangeDevInfo> changes;
  {
    // The lock is taken again to write to the shared lists, which may have changed since they were
    // copied; hence the check for an empty list before its first entry is touched.
    std::lock_guard<std::mutex> lock(devicesLock_);
    auto relabel = [&](std::vector<DeviceEntry>& list, const std::string& name, std::int32_t type, const char* idText,
                       const char* nameText) {
      // An unchanged name adds nothing to changes, so choosing the same devices again sends no
      // message to the page.
      if (list.empty() || list[0].name == name) return;
      list[0].name = name;
      changes.push_back(ChangeDevInfo{type, 3, list[0].id, name, ""});
      LOG(LS_INFO) << idText << list[0].id << nameText << name;
    };
    relabel(devices_.microphones, labelMicName, 1, "Automatic mic id:", ";mic name: ");
    relabel(devices_.speakers, labelSpkName, 2, "Automatic spkr id:", ";spkr name:");
  }
  if (!changes.empty()) {
    postResult(API_MSG_DEVICES_CHANGED, new talk_base::TypedMessageData<std::vector<ChangeDevInfo>>(std::move(changes)));
  }
}

// Must see the old devices in currentDevices(), since a side is reset only when its id differs.
// The two sides are handled apart: a new speaker leaves the remembered microphone values alone.
void tamberSipManager::applyDeviceSelection(const LocalMediaInfo& next) {
  // The sound server has no per-device system effects to switch off.
  if (!next.Microphone.empty()) LOG(LS_INFO) << "No enhancements available for " << next.Microphone;
  if (!next.Speaker.empty()) LOG(LS_INFO) << "No enhancements available for " << next.Speaker;
  const LocalMediaInfo& current = currentDevices();
  if (next.SpeakerID != current.SpeakerID) {
    if (speakerTestRunning_) {
      // A message still waiting from the old test is dropped before the restart, so it cannot
      // arrive in the middle of the new one.
      if (talk_base::Thread* t = sipThread()) t->Clear(this, MSG_SET_SOUND_SETTING);
      stopSpeakerTest();
      speakerTest();
    }
    // The remembered mute, volume and level belong to the previous speaker and must not carry over
    // to the new one.
    keptSpeakerMute = false;
    keptSpeakerVolume = 255;
    lastSpeakerLevel = 9;
    speakerLevelCountdown = 0;
  }
  if (next.MicrophoneID != current.MicrophoneID) {
    keptMicMute = false;
    keptMicVolume = 255;
    lastMicLevel = 9;
    micLevelCountdown = 0;
  }
}

}  // namespace kst_loft
