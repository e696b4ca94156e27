/*
 * Turns the boot time and the name of the effective user into one printable text. Each input is
 * cut into 64-bit groups, whose zero bytes are filled, and written as characters; the two texts
 * are then interleaved and Base64 encoded. MachineIdentifier() runs this chain once per process,
 * with 0 or an empty name standing in for an input that cannot be read.
 */
#include "voice/api/client/MachineIdentifier.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "voice/common/Base64.h"

namespace OVConferenceClient {
namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifferenceSeconds = 11644473600LL;
constexpr int64_t kHundredNanosecondsPerSecond = 10000000LL;

// Replaces zero bytes by the sum of all eight bytes plus the squared position, cut to 8 bits.
// Filled bytes enter later sums, so the visiting order shapes the result: for value 0, byte 3
// becomes 9, byte 6 becomes 9 + 36 = 45, and byte 1 becomes 54 + 1 = 55.
uint64_t Fill(uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  for (int position : kMachineIdentifierFillOrder) {
    if (bytes[position] != 0) continue;
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    bytes[position] = static_cast<uint8_t>(sum + position * position);
  }
  uint64_t out = 0;
  for (int i = 0; i < 8; ++i) out |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return out;
}

// Eleven characters of 6 bits cover the 64 bits, the last one carrying just 4; adding 33 keeps
// each within the printable codes 33 to 96.
std::string GroupText(uint64_t value) {
  std::string text;
  for (int i = 0; i < 11; ++i) {
    text.push_back(static_cast<char>(33 + (value & 0x3F)));
    value >>= 6;
  }
  return text;
}

}  // namespace

std::string ComputeMachineIdentifier(int64_t startTime, const std::string& userName) {
  const std::string timeText = GroupText(Fill(static_cast<uint64_t>(startTime)));

  std::string userText;
  size_t at = 0;
  // The body runs once even for an empty name, which therefore still gives one filled group.
  do {
    uint64_t group = 0;
    for (size_t place = 0; place < 8 && at < userName.size(); ++place, ++at) {
      // Each character as a signed byte widened with its sign, as the packing always was.
      int64_t c = static_cast<int8_t>(userName[at]);
      group += static_cast<uint64_t>(c) << (8 * place);
    }
    userText += GroupText(Fill(group));
  } while (at < userName.size());

  std::string mixed;
  size_t i = 0;
  for (; i < timeText.size() && i < userText.size(); ++i) {
    mixed.push_back(timeText[i]);
    mixed.push_back(userText[i]);
  }
  // One text may be longer: a 9-character name gives 22 characters against 11 for the time, and
  // the rest is appended here.
  mixed.append(timeText, i, std::string::npos);
  mixed.append(userText, i, std::string::npos);

  std::string encoded;
  OVC::Base64::Encode(reinterpret_cast<const uint8_t*>(mixed.data()), mixed.size(), encoded);
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return encoded;
}

int64_t SystemStartTime() {
  // The boot time stands for the start of the workstation service, which starts with the system.
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line)) {
    if (line.rfind("btime ", 0) != 0) continue;
    std::istringstream in(line.substr(6));
    int64_t seconds = 0;
    if (in >> seconds && seconds > 0) return (seconds + kEpochDifferenceSeconds) * kHundredNanosecondsPerSecond;
    // An unreadable btime value ends the search and gives 0.
    break;
  }
  return 0;
}

std::string ProcessUserName() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  // pw_name points into the local buffer, so it is copied before returning.
  std::string name = found->pw_name ? found->pw_name : "";
  // The name buffer holds 256 characters and its terminator.
  if (name.size() > 256) name.resize(256);
  return name;
}

const char* MachineIdentifier() {
  static std::once_flag once;
  static std::string identifier;
  std::call_once(once, [] { identifier = ComputeMachineIdentifier(SystemStartTime(), ProcessUserName()); });
  return identifier.c_str();
}

}  // namespace OVConferenceClient
