/*
 * Finds the DNS servers and the wireless signal quality by parsing system text files. The two
 * parsers take text, and the getters read a file and pass its content on; the overloads without a
 * path use the system's own files. A missing file is reported by a status code, not by an
 * exception.
 */
#include "platform/NetworkQueries.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/TextLines.h"

namespace {

constexpr const char* kResolverConfPath = "/etc/resolv.conf";
constexpr const char* kWirelessTablePath = "/proc/net/wireless";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimFront(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  return text;
}

// Consumes the token from the caller's view, so successive calls walk along the line; at its end
// the token is empty.
std::string_view nextToken(std::string_view& text) {
  text = trimFront(text);
  std::size_t end = 0;
  while (end < text.size() && !isBlank(text[end])) ++end;
  std::string_view token = text.substr(0, end);
  text.remove_prefix(end);
  return token;
}

using kst::platform::forEachLine;

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A wireless-table number such as "54." or "-56."; the fraction is dropped.
std::optional<int> tableNumber(std::string_view token) {
  if (!token.empty() && token.back() == '.') token.remove_suffix(1);
  int value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

// Windows reports quality linearly from -100 dBm (0) to -50 dBm (100).
// Clamped first: a table's number can be any int, and doubling it must not overflow.
std::int32_t qualityFromDbm(int dbm) { return 2 * (std::clamp(dbm, -100, -50) + 100); }

}  // namespace

// Appends to servers without clearing it, in file order and with repeats kept.
void parseResolverNameServers(std::string_view resolverConf, std::vector<std::string>& servers) {
  forEachLine(resolverConf, [&servers](std::string_view line) {
    if (nextToken(line) != "nameserver") return;
    const std::string_view address = nextToken(line);
    if (!address.empty()) servers.emplace_back(address);
  });
}

int getDnsServers(std::vector<std::string>& servers) { return getDnsServers(servers, kResolverConfPath); }

int getDnsServers(std::vector<std::string>& servers, const std::string& resolverConfPath) {
  std::optional<std::string> text = readFile(resolverConfPath);
  if (!text) return 1;
  parseResolverNameServers(*text, servers);
  return 0;
}

WlanSignal parseWirelessTable(std::string_view table) {
  // The second value is the status: 0 for a signal found, -1 for no associated interface, and -2,
  // from getWlanSignalQuality(), for an unreadable table.
  WlanSignal signal{0, -1};
  int row = 0;
  bool found = false;
  forEachLine(table, [&](std::string_view line) {
    // The first associated interface wins; later rows are ignored.
    if (row++ < 2 || found) return;  // two heading rows
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    line.remove_prefix(colon + 1);
    nextToken(line);  // status word
    // The order of the nextToken() calls selects the columns: status, link, level.
    const std::optional<int> link = tableNumber(nextToken(line));
    std::optional<int> level = tableNumber(nextToken(line));
    if (!link || !level || *link <= 0) return;  // not associated
    // Drivers that report dBm as an unsigned byte give 256 plus the value.
    if (*level > 0) *level -= 256;
    // A level of -56 gives 2 * (-56 + 100) = 88; a driver reporting it as 200 gets the same, as
    // 200 - 256 is -56.
    signal = WlanSignal{qualityFromDbm(*level), 0};
    found = true;
  });
  return signal;
}

WlanSignal getWlanSignalQuality() { return getWlanSignalQuality(kWirelessTablePath); }

WlanSignal getWlanSignalQuality(const std::string& wirelessTablePath) {
  std::optional<std::string> table = readFile(wirelessTablePath);
  if (!table) return WlanSignal{0, -2};
  return parseWirelessTable(*table);
}
