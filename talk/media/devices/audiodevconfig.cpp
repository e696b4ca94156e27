/*
 * Turns an audio device id into a model key and finds the settings stored for that model.
 * BuildAudioDeviceConfigKey gets the vendor, product and class through the endpoint route or the
 * wave route. Both routes write the sound server's properties as a Windows-style text and parse
 * that text again, so the writers (tagsOf, hardwareIdStringOf, interfacePathOf) and the parsers
 * must keep to the same tags and separators. GetDeviceConfigProperties then tries the key's forms
 * against the pool, and the first entry found wins.
 */
#include "talk/media/devices/audiodevconfig.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>

#include "talk/base/config_handler.h"
#include "platform/audio/AudioService.h"
#include "talk/base/logging.h"

namespace {

namespace audio = kst::platform::audio;

// Used on both sides of the round trip: hexPart pads to this width and afterTag reads this many
// characters back.
constexpr std::size_t kIdPartLength = 4;
// The product names of the wave path are compared as the 128-byte text they arrive in.
constexpr std::size_t kWaveNameBytes = 128;

// The cast to unsigned char is needed because toupper is undefined for negative values, which
// bytes above 0x7F can be where char is signed.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The size test must come first: std::equal is given no end for b and would read past it when a is
// longer.
bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Up to four characters after the tag; empty when the tag is absent.
std::string afterTag(std::string_view id, std::string_view tag) {
  const std::size_t at = id.find(tag);
  if (at == std::string_view::npos) return {};
  return std::string(id.substr(at + tag.size(), kIdPartLength));
}

// The tags are searched in upper case only, so a text in lower case has to go through upper()
// before it gets here. A tag that is absent empties its output instead of keeping the caller's
// value.
void vendorAndProduct(std::string_view id, bool usb, std::string& vendor, std::string& product) {
  vendor = afterTag(id, usb ? "VID_" : "VEN_");
  product = afterTag(id, usb ? "PID_" : "DEV_");
}

const char* typeWord(int direction) { return direction == kAudioConfigCapture ? "MIC" : "SPK"; }

// Has to split directions exactly as typeWord does, or a key marked MIC would be built from a
// speaker: 1 gives Source and MIC, any other value Sink and SPK.
audio::Target sideOf(int direction) {
  return direction == kAudioConfigCapture ? audio::Target::Source : audio::Target::Sink;
}

// The server names vendor and product in hexadecimal, with or without "0x" and zero padding.
std::string hexPart(std::string_view text) {
  // "0x46d" loses its prefix, becomes "46D" and is padded to "046D". Longer values are not
  // shortened here, but afterTag later reads their first four characters.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  std::string out = upper(text);
  if (out.size() < kIdPartLength) out.insert(0, kIdPartLength - out.size(), '0');
  return out;
}

// "VID_046D&PID_0A44" on USB, "VEN_..&DEV_.." elsewhere; a part the server does not name is left out.
std::string tagsOf(const audio::AudioDevice& device) {
  const bool usb = equalNoCase(device.bus, "usb");
  std::string tags;
  if (!device.vendorId.empty()) tags += std::string(usb ? "VID_" : "VEN_") + hexPart(device.vendorId);
  // The "&" is written only after a vendor part, so a device with a product alone gives
  // "PID_0A44".
  if (!device.productId.empty()) tags += std::string(tags.empty() ? "" : "&") + (usb ? "PID_" : "DEV_") + hexPart(device.productId);
  return tags;
}

}  // namespace

bool LoadAudioSessionDll() {
  // This is a probe: the handle is closed again and no symbol is looked up. RTLD_NOW resolves the
  // library's references at once, so one with unresolved functions fails here and not at a later
  // call.
  void* library = ::dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    LOG(LS_ERROR) << "Core Audio: Not able to load Audio Session DLL";
    return false;
  }
  LOG(LS_INFO) << "Core Audio: Audio session dll loaded";
  ::dlclose(library);
  return true;
}

bool isAudioSessionAvailable() {
  // A function-local static is initialised once, also when several threads arrive together. A
  // library that appears after the first call is therefore not noticed until the process restarts.
  static const bool available = LoadAudioSessionDll();
  return available;
}

void ParseHardwareIdWithHdmi(std::string_view hardwareId, int formFactor, std::string& vendor, std::string& product,
                             std::string& deviceClass) {
  std::string bus;
  // For "{1}.USB\VID_046D&PID_0A44" the full stop is at 3 and the backslash at 7, so the bus is
  // the 3 characters from 4. Without a backslash the count is npos and the rest of the text is the
  // bus; without a full stop the bus stays empty.
  const std::size_t stop = hardwareId.find('.');
  if (stop != std::string_view::npos) {
    const std::size_t slash = hardwareId.find('\\', stop + 1);
    bus = std::string(hardwareId.substr(stop + 1, slash == std::string_view::npos ? slash : slash - stop - 1));
  }
  deviceClass = formFactor == kFormFactorDigitalDisplay ? "HDMI" : bus;
  // The tags follow the bus, not deviceClass: an HDMI display on PCI gets class "HDMI" while its
  // parts are still read after VEN_ and DEV_.
  vendorAndProduct(hardwareId, equalNoCase(bus, "USB"), vendor, product);
}

// deviceClass is read as well as written. When the path has no '#', the value the caller passed in
// decides whether the USB tags or the VEN_ and DEV_ tags are searched.
void ParseHardwareIdVendorProduct(std::string_view interfacePath, std::string& vendor, std::string& product,
                                  std::string& deviceClass) {
  // The path starts with the four characters "\\?\".
  constexpr std::size_t kPrefix = 4;
  const std::size_t hash = interfacePath.find('#');
  // In "\\?\USB#VID_046D" the '#' is at 7, so the class is the 3 characters from 4. A '#' within
  // the first five characters leaves no room for a class and empties it.
  if (hash != std::string_view::npos) deviceClass = hash > kPrefix ? std::string(interfacePath.substr(kPrefix, hash - kPrefix)) : "";
  vendorAndProduct(interfacePath, equalNoCase(deviceClass, "USB"), vendor, product);
}

std::string hardwareIdStringOf(const audio::AudioDevice& device) {
  if (device.bus.empty()) return {};
  return "{1}." + upper(device.bus) + "\\" + tagsOf(device);
}

// A profile that contains HDMI, in any case, decides before the form factor is looked at. The
// other names must match whole, apart from case; "headset" and "hands-free" share the value 5.
int endpointFormFactorOf(const audio::AudioDevice& device) {
  const std::string profile = upper(device.profile);
  if (profile.find("HDMI") != std::string::npos || equalNoCase(device.formFactor, "hdmi")) return kFormFactorDigitalDisplay;
  static const std::pair<const char*, int> kFactors[] = {{"speaker", 1},    {"headphone", 3}, {"microphone", 4},
                                                         {"headset", 5},    {"handset", 6},   {"hands-free", 5}};
  for (const auto& [name, factor] : kFactors)
    if (equalNoCase(device.formFactor, name)) return factor;
  return 10;  // unknown
}

// The layout has to suit ParseHardwareIdVendorProduct: four prefix characters, the bus, then '#'.
// The identifier comes last, behind the tags, so a tag-like text inside it is not found before the
// real one.
std::string interfacePathOf(const audio::AudioDevice& device) {
  if (device.bus.empty()) return {};
  return "\\\\?\\" + upper(device.bus) + "#" + tagsOf(device) + "#" + device.identifier;
}

bool GetAudioHardwareIdFromDeviceIdCore(int direction, const std::string& deviceId, std::string& vendor,
                                        std::string& product, std::string& deviceClass) {
  LOG(LS_INFO) << "Core Audio: GetAudioHardwareIdFromDeviceIdCore called";
  // Windows endpoint ids end in "{GUID}"; the server's device names carry no brace and are
  // compared whole.
  const std::size_t brace = deviceId.rfind('{');
  const std::string endpoint = brace == std::string::npos ? deviceId : deviceId.substr(brace);
  audio::AudioError error = audio::AudioError::None;
  const std::vector<audio::AudioDevice> devices = audio::audioService().devices(sideOf(direction), &error);
  // A failed listing is told apart from an empty one through error, though both end in false. The
  // three outputs are written only on the path that returns true.
  if (error != audio::AudioError::None) return false;
  for (const audio::AudioDevice& device : devices) {
    if (!equalNoCase(device.identifier, endpoint)) continue;
    const std::string hardwareId = hardwareIdStringOf(device);
    // A matching device without a bus does not end the search; the loop goes on in case a later
    // device has the same identifier and a bus.
    if (!hardwareId.empty()) {
      ParseHardwareIdWithHdmi(hardwareId, endpointFormFactorOf(device), vendor, product, deviceClass);
      return true;
    }
    LOG(LS_INFO) << "Getting PKEY_AudioHardwareIdString with GUID: " << endpoint
                 << " failed. Try getting its friendly name.";
    LOG(LS_INFO) << "Device Friendly name: " << device.name;
  }
  return false;
}

bool GetAudioHardwareIdFromDeviceIdWave(int direction, const std::string& deviceName, std::string& vendor,
                                        std::string& product, std::string& deviceClass) {
  LOG(LS_INFO) << "GetAudioHardwareIdFromDeviceIdWave called";
  for (const audio::AudioDevice& device : audio::audioService().devices(sideOf(direction))) {
    // Only the server's name is shortened, with a limit of 127 bytes, which leaves one of the 128
    // for a terminator. The caller's deviceName is compared as it stands, case included, so it
    // must already have that shortened form.
    if (audio::cutOnCharacter(device.name, kWaveNameBytes - 1) != deviceName) continue;
    const std::string path = interfacePathOf(device);
    if (path.empty()) continue;
    // Upper case here lets vendorAndProduct find its tags and gives the class and both parts in
    // the spelling the keys use.
    ParseHardwareIdVendorProduct(upper(path), vendor, product, deviceClass);
    return true;
  }
  return false;
}

// The route depends on the library alone. When the endpoint route finds nothing its false is
// final, and the wave route is not tried. On the wave route deviceId is compared with device
// names, not with identifiers.
bool GetAudioHardwareIdFromDeviceId(int direction, const std::string& deviceId, std::string& vendor,
                                    std::string& product, std::string& deviceClass) {
  // The system counts as a version above 5: the endpoint path runs whenever the server's library loads.
  if (isAudioSessionAvailable())
    return GetAudioHardwareIdFromDeviceIdCore(direction, deviceId, vendor, product, deviceClass);
  return GetAudioHardwareIdFromDeviceIdWave(direction, deviceId, vendor, product, deviceClass);
}

// Empty parts keep their colons, so the positions stay fixed: a microphone on USB with no vendor
// or product gives "MIC:USB::".
std::string audioDeviceConfigKey(int direction, std::string_view deviceClass, std::string_view vendor,
                                 std::string_view product, bool withDirection) {
  std::string key = withDirection ? std::string(typeWord(direction)) + ":" : std::string();
  key.append(deviceClass).append(":").append(vendor).append(":").append(product);
  return key;
}

std::vector<std::string> audioDeviceConfigLookupForms(int direction, std::string_view deviceClass,
                                                      std::string_view vendor, std::string_view fullKey) {
  const std::string type = typeWord(direction);
  const std::string typeClass = type + ":" + std::string(deviceClass);
  const std::string typeClassVendor = typeClass + ":" + std::string(vendor);
  // Each form is tried with "WIN:" in front before the same form without it, so a platform entry
  // beats a general one at the same level but not a more specific general one. For
  // MIC:USB:046D:0A44 the eight run from "WIN:MIC:USB:046D:0A44" down to "MIC".
  return {"WIN:" + std::string(fullKey), std::string(fullKey), "WIN:" + typeClassVendor, typeClassVendor,
          "WIN:" + typeClass,            typeClass,            "WIN:" + type,            type};
}

bool BuildAudioDeviceConfigKey(int direction, const std::string& deviceId, std::string& vendor, std::string& product,
                               std::string& deviceClass, std::string& key, bool withDirection) {
  const bool found = GetAudioHardwareIdFromDeviceId(direction, deviceId, vendor, product, deviceClass);
  // Upper case comes before the key is put together because the pool lookup is an exact match.
  // This and the key also happen when nothing was found, so on false the key holds whatever the
  // caller's strings contained.
  vendor = upper(vendor);
  product = upper(product);
  deviceClass = upper(deviceClass);
  key = audioDeviceConfigKey(direction, deviceClass, vendor, product, withDirection);
  return found;
}

// A null pool counts as one without entries. On success the whole map is replaced by the one
// entry's properties; general entries are not merged into a specific one. On false, properties
// stays as it was.
bool GetDeviceConfigProperties(int direction, const std::string& deviceId, const std::string& vendor,
                               const std::string& deviceClass, const std::string& fullKey,
                               AudioDevicePropertyMap& properties, const ConfigHandler* pool) {
  if (pool) {
    for (const std::string& form : audioDeviceConfigLookupForms(direction, deviceClass, vendor, fullKey)) {
      const auto entry = pool->deviceProperties.find(form);
      if (entry == pool->deviceProperties.end()) continue;
      properties = entry->second;
      LOG(LS_INFO) << "GetDeviceConfigProperties" << " Loaded audio device config for: device. id: " << deviceId
                   << " from key: " << entry->first << " with device key: " << form;
      return true;
    }
  }
  LOG(LS_INFO) << "GetDeviceConfigProperties" << " Failed to find audio device config for: " << deviceId
               << " with class: " << deviceClass << " and device key: " << fullKey;
  return false;
}

bool GetDeviceConfigForDevice(int direction, const std::string& deviceId, AudioDevicePropertyMap& properties,
                              std::string& key, const ConfigHandler* pool) {
  std::string vendor, product, deviceClass;
  // The direction word is asked for because the full key is itself one of the lookup forms. key is
  // the caller's string and is overwritten even when the device is not found.
  if (!BuildAudioDeviceConfigKey(direction, deviceId, vendor, product, deviceClass, key, true)) return false;
  return GetDeviceConfigProperties(direction, deviceId, vendor, deviceClass, key, properties, pool);
}

bool GetAudioDeviceConfigValue(int direction, const std::string& deviceId, const std::string& vendor,
                               const std::string& deviceClass, const std::string& fullKey, const ConfigHandler* pool) {
  AudioDevicePropertyMap properties;
  if (!GetDeviceConfigProperties(direction, deviceId, vendor, deviceClass, fullKey, properties, pool)) return false;
  const auto automatic = properties.find("automatic");
  // A missing entry, an entry without "automatic" and a nonzero value all give false, so a caller
  // cannot tell these apart from the answer.
  return automatic != properties.end() && automatic->second == 0;
}

bool isUSBDeviceOnThunderbolt(const std::string& deviceClass, const std::string& vendor, const std::string& product) {
  LOG(LS_INFO) << "isUSBDeviceOnThunderbolt";
  LOG(LS_INFO) << "Is device with ID " << deviceClass << ":" << vendor << ":" << product << " on Thunderbolt? "
               << "No";
  return false;
}
