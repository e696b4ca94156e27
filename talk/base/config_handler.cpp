/*
 * Fills the settings pool from XML text, either read from the file at configPath or passed
 * straight to parseConfigXML. The constructor loads the file; the parser then looks up sections
 * under the root element and copies their attributes into the public members. Small pugixml
 * helpers do the lookup and the conversion, and a missing node or attribute comes back as a null
 * handle, so an absent setting keeps its current value. Nothing is reset between documents: a
 * later one overwrites scalar settings but adds to the CPU lists, so the order of application
 * matters.
 */
#include "talk/base/config_handler.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <pugixml.hpp>

#include "talk/base/logging.h"

namespace {

// Element and attribute names match in any case, while beginsWith, used for property words and run
// members, is case-sensitive.
bool sameName(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

bool beginsWith(const char* text, const char* word) {
  return std::strncmp(text, word, std::strlen(word)) == 0;
}

// Skips text and comment nodes and returns the first match. A null parent has no children, so
// lookups can be chained without a check at each level.
pugi::xml_node child(pugi::xml_node parent, const char* name) {
  for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element && sameName(n.name(), name)) return n;
  }
  return {};
}

pugi::xml_attribute attr(pugi::xml_node node, const char* name) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    if (sameName(a.name(), name)) return a;
  }
  return {};
}

// A run starts at the first child of that name (any case) and lasts while the element names
// begin with the run's name as written.
std::vector<pugi::xml_node> run(pugi::xml_node parent, const char* name) {
  // With the name "cpu", the children cpu, cpu2, gpu, cpu give the first two: gpu ends the run and
  // the last cpu is not reached. The nodes are handles into the document and must not outlive it.
  std::vector<pugi::xml_node> nodes;
  for (pugi::xml_node n = child(parent, name); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element) continue;
    if (!beginsWith(n.name(), name)) break;
    nodes.push_back(n);
  }
  return nodes;
}

// Decimal in the manner of atoi, but a value beyond 32 bits saturates instead of being undefined.
std::int32_t toInt(const char* text) {
  // Text without leading digits gives 0 and trailing text is dropped, so "12abc" is 12.
  // "3000000000" fits the 64-bit value and is then clamped to 2147483647.
  const long long v = std::strtoll(text, nullptr, 10);
  return static_cast<std::int32_t>(std::clamp<long long>(v, std::numeric_limits<std::int32_t>::min(),
                                                         std::numeric_limits<std::int32_t>::max()));
}

float toFloat(const char* text) { return static_cast<float>(std::strtod(text, nullptr)); }

// Just the number 1 counts as true: "1" is true, while "0", "2" and the word "true" (which
// converts to 0) are false.
bool toBool(const char* text) { return toInt(text) == 1; }

// Reads an attribute into a key when present.
void readInt(pugi::xml_node node, const char* name, std::int32_t& key) {
  // The key is untouched when the attribute is absent, which lets defaults and earlier documents
  // show through. An attribute that is present but empty still writes 0.
  if (pugi::xml_attribute a = attr(node, name)) key = toInt(a.value());
}
void readFloat(pugi::xml_node node, const char* name, float& key) {
  if (pugi::xml_attribute a = attr(node, name)) key = toFloat(a.value());
}
void readBool(pugi::xml_node node, const char* name, bool& key) {
  if (pugi::xml_attribute a = attr(node, name)) key = toBool(a.value());
}
void readText(pugi::xml_node node, const char* name, std::string& key) {
  if (pugi::xml_attribute a = attr(node, name)) key = a.value();
}
void appendInt(pugi::xml_node node, const char* name, std::vector<std::int32_t>& list) {
  if (pugi::xml_attribute a = attr(node, name)) list.push_back(toInt(a.value()));
}

// "property"/"value" sections count only when the property begins with the word.
pugi::xml_attribute propertyValue(pugi::xml_node root, const char* section, const char* word) {
  // Looks at the first section of that name alone. The word is a prefix, so "rate_hz" also passes
  // for "rate".
  pugi::xml_node node = child(root, section);
  if (!node) return {};
  pugi::xml_attribute property = attr(node, "property");
  if (!property || !beginsWith(property.value(), word)) return {};
  return attr(node, "value");
}

std::uint32_t limited(pugi::xml_node node, const char* name, std::uint32_t current,
                      std::uint32_t limit) {
  pugi::xml_attribute a = attr(node, name);
  if (!a) return current;
  // A negative number wraps to a large unsigned one and so ends at the limit: with a limit of 100,
  // "-1" becomes 4294967295 and then 100.
  return std::min(static_cast<std::uint32_t>(toInt(a.value())), limit);
}

}  // namespace

ConfigHandler::ConfigHandler(const std::string& path) : configPath(path) {
  LOG(LS_INFO) << "Loading configuration file: " << configPath;
  // The default member initialisers have already run here, so a file that fails to load leaves the
  // pool at its defaults.
  loadConfigXml();
}

ConfigHandler::~ConfigHandler() = default;

void ConfigHandler::loadConfigXml() {
  // A file that cannot be opened reads as empty text: the parse's error line names it.
  std::ifstream file(configPath, std::ios::binary);
  std::string text;
  if (file) text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  parseConfigXML(text.c_str(), text.size());
}

void ConfigHandler::parseConfigXML(const char* text, std::size_t length) {
  LOG(LS_INFO) << "Inside parseConfigXML";
  if (text == nullptr || length == 0) {
    LOG(LS_ERROR) << "parseConfigXML failed to parse config file: " << configPath << " line is empty";
    return;
  }
  pugi::xml_document doc;
  // load_buffer parses a private copy of the text, so the caller's buffer stays unchanged and can
  // still be logged below.
  const pugi::xml_parse_result parsed = doc.load_buffer(text, length, pugi::parse_default, pugi::encoding_utf8);
  pugi::xml_node root = doc.document_element();
  // pugixml keeps the part of the tree it built before a syntax error. Returning here means that a
  // broken document changes no setting at all, rather than applying its first half.
  if (!parsed || !root) {
    if (!parsed) LOG(LS_ERROR) << "XML syntax error at offset " << parsed.offset << ": " << parsed.description();
    LOG(LS_ERROR) << "parseConfigXML failed to parse: " << configPath << ", node is null";
    return;
  }
  const std::string_view whole(text, length);
  // The offset points at the root's name, just past its '<', which is why the log line supplies
  // that character. For "<config/>" it is 1. When no usable offset is available the whole text is
  // logged.
  const std::ptrdiff_t rootOffset = root.offset_debug();
  const std::string_view fromRoot =
      rootOffset > 0 && static_cast<std::size_t>(rootOffset) < length ? whole.substr(rootOffset) : whole;
  LOG(LS_INFO) << "Config XML : \n<" << fromRoot;  // the log masks its secrets

  // Desktop and Android CPU entries carry the same coding limits.
  auto appendCodecLimits = [&](pugi::xml_node cpu) {
    appendInt(cpu, "encwidth", encWidth);
    appendInt(cpu, "encheight", encHeight);
    appendInt(cpu, "vp8_encwidth", vp8EncWidth);
    appendInt(cpu, "vp8_encheight", vp8EncHeight);
    appendInt(cpu, "encfps", encFps);
    appendInt(cpu, "decwidth", decWidth);
    appendInt(cpu, "decheight", decHeight);
    appendInt(cpu, "vp8_decwidth", vp8DecWidth);
    appendInt(cpu, "vp8_decheight", vp8DecHeight);
    appendInt(cpu, "decfps", decFps);
    pugi::xml_attribute dual = attr(cpu, "dual");
    // Pushed for each entry even without the attribute, which then counts as true. The appendInt
    // lists above grow only when their attribute is present.
    cpuDual.push_back(!dual || toInt(dual.value()) == 1);
  };

  // A document without this section gives a null parent and an empty run, so the loop does
  // nothing.
  for (pugi::xml_node cpu : run(child(root, "cpus"), "cpu")) {
    if (pugi::xml_attribute a = attr(cpu, "vendor")) cpuVendor.emplace_back(a.value());
    // A missing attribute reads as an empty string, so cpuMachine gains one element per entry, in
    // step with cpuDual.
    cpuMachine.emplace_back(attr(cpu, "machine").value());
    appendInt(cpu, "family", cpuFamily);
    appendInt(cpu, "model", cpuModel);
    appendInt(cpu, "stepping", cpuStepping);
    appendInt(cpu, "vcores", cpuVcores);
    appendInt(cpu, "frequency", cpuFrequency);
    appendCodecLimits(cpu);
  }

  for (pugi::xml_node cpu : run(child(root, "androidcpus"), "cpu")) {
    if (pugi::xml_attribute a = attr(cpu, "vendor")) cpuVendor.emplace_back(a.value());
    cpuMachine.emplace_back(attr(cpu, "machine").value());
    // The model is text here and goes to cpuModelName, whereas the desktop loop reads it as a
    // number into cpuModel. The attribute "cores" shares cpuVcores with the desktop "vcores".
    if (pugi::xml_attribute a = attr(cpu, "model")) cpuModelName.emplace_back(a.value());
    appendInt(cpu, "cores", cpuVcores);
    appendInt(cpu, "frequency", cpuFrequency);
    appendCodecLimits(cpu);
  }

  for (pugi::xml_node device : run(child(root, "video_devices"), "video_device")) {
    pugi::xml_attribute id = attr(device, "id");
    if (!id) continue;
    pugi::xml_attribute restart = attr(device, "restartCapture");
    // No other value is stored, and an earlier false entry is not cleared by a later document.
    if (restart && beginsWith(restart.value(), "false")) restartCapture[id.value()] = false;
    std::vector<VideoDeviceCapability> caps;
    for (pugi::xml_node cap : run(device, "capability")) {
      VideoDeviceCapability c;
      readInt(cap, "width", c.width);
      readInt(cap, "height", c.height);
      readInt(cap, "fps", c.fps);
      caps.push_back(c);
    }
    // Replaces the whole list for this id, so a later entry without capabilities leaves it empty.
    videoDeviceCaps[id.value()] = std::move(caps);
  }

  if (pugi::xml_node turn = child(root, "turn")) {
    readBool(turn, "force", turnForce);
    readText(turn, "protocol", turnProtocol);
  }

  // Both keys change together, and only if the section also has a value attribute; otherwise
  // propertyValue returns null.
  if (pugi::xml_attribute value = propertyValue(root, "secure", "call")) {
    secureProperty = "call";
    secureCall = toBool(value.value());
  }
  if (pugi::xml_attribute value = propertyValue(root, "refresh", "rate")) {
    refreshRate = toInt(value.value());
    LOG(LS_INFO) << "Configuration file has refresh_rate:" << refreshRate;
  }
  if (pugi::xml_attribute value = propertyValue(root, "render", "d3d9")) d3d9 = toBool(value.value());
  if (pugi::xml_attribute value = propertyValue(root, "transport", "writepcap")) {
    writePcap = toBool(value.value());
  }

  for (pugi::xml_node media : run(child(root, "media_property"), "media")) {
    std::int32_t idx = 0;
    readInt(media, "idx", idx);
    // idx indexes the three-element arrays directly, so this check must come before the reads
    // below. A missing idx counts as 0.
    if (idx < 0 || idx > 2) {
      LOG(LS_WARNING) << "parseConfigXML ignores media idx=" << idx << " (valid: 0-2)";
      continue;
    }
    readInt(media, "bitrate", mediaBitrate[idx]);
    readInt(media, "burst", mediaBurst[idx]);
  }

  if (pugi::xml_node debug = child(root, "debug")) {
    if (pugi::xml_node pcap = child(debug, "readpcap")) readBool(pcap, "enabled", readPcap);
    if (pugi::xml_node log = child(debug, "pjsiplog")) {
      if (pugi::xml_attribute level = attr(log, "level")) {
        pjsipLogLevel = toInt(level.value());
        LOG(LS_INFO) << "pjsiploglevel parsed value: " << pjsipLogLevel;
      }
    }
  }

  if (pugi::xml_node gd = child(root, "audio_gd_params")) {
    // Percentages and times are not distinguished here; each key has its own ceiling, and an
    // absent attribute returns the current value.
    rxLoss = limited(gd, "rx_loss", rxLoss, 100);
    rxTau = limited(gd, "rx_tau", rxTau, 1000);
    txLoss = limited(gd, "tx_loss", txLoss, 100);
    txTau = limited(gd, "tx_tau", txTau, 1000);
    LOG(LS_INFO) << "audio_gd_params: rx_loss = " << rxLoss << " rx_tau = " << rxTau
                 << " tx_loss = " << txLoss << " tx_tau = " << txTau;
  }

  if (pugi::xml_node vp8 = child(root, "VP8encoder")) {
    // Each nested level is optional, and keys it does not supply keep their values.
    if (pugi::xml_node qp = child(vp8, "QP")) {
      readInt(qp, "minQP", minQP);
      readInt(qp, "maxQP", maxQP);
      readInt(qp, "minQPContent", minQPContent);
      readInt(qp, "maxQPContent", maxQPContent);
      readInt(qp, "minQPRDC", minQPRDC);
      readInt(qp, "maxQPRDC", maxQPRDC);
    }
    if (pugi::xml_node bitrate = child(vp8, "bitrate")) {
      readInt(bitrate, "videoFreeRangeQPBitrate", videoFreeRangeQPBitrate);
    }
  }

  if (pugi::xml_attribute value = propertyValue(root, "thread", "sip_cnt")) sipCnt = toBool(value.value());

  if (pugi::xml_node rtx = child(root, "RTX")) {
    if (pugi::xml_node rtt = child(rtx, "RTT")) {
      readInt(rtt, "maxLowRTT", maxLowRTT);
      readFloat(rtt, "maxLoss", maxLoss);
      readInt(rtt, "maxAllowedRTXDelay", maxAllowedRTXDelay);
    }
    if (pugi::xml_node loss = child(rtx, "Loss")) {
      readFloat(loss, "minLossToEnableRtx", minLossToEnableRtx);
      readInt(loss, "minIntervaleBetweenEnablement", minIntervaleBetweenEnablement);
    }
  }

  for (pugi::xml_node device : run(child(root, "devices"), "device")) {
    std::map<std::string, std::int32_t> properties;
    for (pugi::xml_node property : run(device, "property")) {
      const std::string name = attr(property, "name").value();
      if (name.empty()) continue;
      // A property without a value attribute is stored as 0, and a repeated name within one device
      // keeps its last value.
      std::int32_t value = 0;
      readInt(property, "value", value);
      properties[name] = value;
    }
    std::string id = attr(device, "id").value();
    if (id.empty()) continue;
    // Ids are stored in upper case, so lookups must use upper case too. "ab1" and "AB1" name the
    // same device. The unsigned char parameter matters because toupper is undefined for negative
    // values.
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (deviceProperties.count(id) != 0) LOG(LS_WARNING) << "parseConfigXML duplicated device id=" << id;
    // A repeated id replaces the earlier property map instead of merging with it, also when the
    // first one came from an earlier document.
    deviceProperties[id] = std::move(properties);
  }

  if (pugi::xml_node colour = child(root, "colorVividness")) {
    readInt(colour, "chromaScaleFactor", chromaScaleFactor);
  }

  if (pugi::xml_node ostrel = child(root, "ostrel_config")) {
    // These three keys are the ones ostrelAudioConfig() hands out together.
    readInt(ostrel, "fec_bitrate_level", fecBitrateLevel);
    readFloat(ostrel, "output_gain", outputGain);
    readText(ostrel, "device_database_version", deviceDatabaseVersion);
  }
}
