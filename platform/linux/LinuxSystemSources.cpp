/*
 * Reads processor, memory, firmware and graphics facts from procfs, sysfs, sysconf and the cpuid
 * instruction. The parsers in proc_text work on text alone and open no files; LinuxSystemSources
 * reads a file with readFile or readValue and hands them the content. Missing or malformed input
 * shows up as nullopt, an empty list, 0 or -1, depending on the method. Nothing is cached, so a
 * call reads its source afresh and two calls can return different values.
 */
#include <cpuid.h>
#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>

#include "platform/ServiceSlot.h"
#include "platform/SystemSources.h"
#include "platform/TextLines.h"

namespace kst::platform {
namespace proc_text {
namespace {

using kst::platform::forEachLine;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The whole text must be the number, apart from blanks around it: " 12 " gives 12, while "12kB"
// gives nothing. The trim is needed because from_chars does not skip leading blanks.
template <class T>
std::optional<T> number(std::string_view s) {
  s = trim(s);
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The blank-separated fields of a line.
std::vector<std::string_view> fields(std::string_view line) {
  // These views point into the caller's text and must not outlive it.
  std::vector<std::string_view> out;
  while (true) {
    line = trim(line);
    if (line.empty()) return out;
    const std::size_t end = line.find_first_of(" \t");
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return out;
    line.remove_prefix(end);
  }
}

// Sysfs numbers are far below this; a larger count means a corrupt list.
constexpr int kMaxCpus = 1 << 16;

}  // namespace

// Expands the kernel's list form: "0-3,8" gives 0, 1, 2, 3, 8. One bad piece, such as the empty
// one in "0,,2" or the reversed "3-1", rejects the whole list, so the caller does not get part of
// it.
std::optional<std::vector<int>> cpuListIds(std::string_view list) {
  list = trim(list);
  if (list.empty()) return std::nullopt;
  std::vector<int> ids;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view range = list.substr(0, comma);
    const std::size_t dash = range.find('-');
    const auto first = number<int>(range.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : number<int>(range.substr(dash + 1));
    if (!first || !last || *first < 0 || *last < *first) return std::nullopt;
    // Checked before the range is expanded, so a corrupt "0-2000000000" does not fill memory. Ids
    // from earlier ranges count towards the limit.
    if (static_cast<long>(*last) - *first + 1 + static_cast<long>(ids.size()) > kMaxCpus) return std::nullopt;
    for (int id = *first; id <= *last; ++id) ids.push_back(id);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return ids;
}

std::vector<double> cpuInfoMhz(std::string_view cpuinfo) {
  std::vector<double> out;
  forEachLine(cpuinfo, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "cpu MHz") return;
    if (out.size() >= static_cast<std::size_t>(kMaxCpus)) return;
    // For a double, from_chars also accepts "inf" and "nan", hence the finite test. A value that
    // fails is skipped, so positions in the result need not match CPU ids.
    if (auto mhz = number<double>(line.substr(colon + 1)); mhz && std::isfinite(*mhz) && *mhz >= 0) {
      out.push_back(*mhz);
    }
  });
  return out;
}

std::optional<std::int64_t> memTotalBytes(std::string_view meminfo) {
  std::optional<std::int64_t> bytes;
  forEachLine(meminfo, [&](std::string_view line) {
    if (bytes) return;
    const std::vector<std::string_view> f = fields(line);
    if (f.size() != 3 || f[0] != "MemTotal:" || f[2] != "kB") return;
    const auto kb = number<std::int64_t>(f[1]);
    // The upper bound keeps the multiplication from overflowing; 2048 kB gives 2097152 bytes.
    if (kb && *kb >= 0 && *kb <= INT64_MAX / 1024) bytes = *kb * 1024;
  });
  return bytes;
}

std::optional<SystemCpuTimes> statCpuTimes(std::string_view stat) {
  std::optional<SystemCpuTimes> times;
  forEachLine(stat, [&](std::string_view line) {
    if (times) return;
    const std::vector<std::string_view> f = fields(line);
    // The exact match picks the line that sums up all CPUs and passes over "cpu0", "cpu1" and so
    // on.
    if (f.size() < 5 || f[0] != "cpu") return;
    // user nice system idle iowait irq softirq steal; guest time is already in user.
    SystemCpuTimes t;
    // Stops after steal, as adding the guest fields would count that time twice. Idle (4) and
    // iowait (5) go into the total only: "cpu 10 0 5 80 5" gives total 100 and busy 15.
    for (std::size_t i = 1; i < f.size() && i <= 8; ++i) {
      const auto v = number<std::uint64_t>(f[i]);
      if (!v || *v > UINT64_MAX / 16) return;  // eight such values cannot overflow the sum
      t.total += *v;
      if (i != 4 && i != 5) t.busy += *v;
    }
    times = t;
  });
  return times;
}

std::optional<std::uint64_t> processTicks(std::string_view stat) {
  // The process name stands in parentheses and may itself hold blanks or ")", so fields are
  // counted from the last one.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // After the name: state (field 3) ... utime (14) and stime (15).
  const std::vector<std::string_view> f = fields(stat.substr(close + 1));
  // Field 3 is f[0], so field n is f[n - 3]: utime is f[11] and stime is f[12].
  if (f.size() < 13) return std::nullopt;
  const auto user = number<std::uint64_t>(f[11]);
  const auto system = number<std::uint64_t>(f[12]);
  if (!user || !system || *user > UINT64_MAX - *system) return std::nullopt;
  return *user + *system;
}

}  // namespace proc_text

namespace {

namespace fs = std::filesystem;

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// A one-line sysfs value without its line end; nothing when missing or empty.
std::optional<std::string> readValue(const fs::path& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  if (text->empty()) return std::nullopt;
  return text;
}

const fs::path kCpuDir = "/sys/devices/system/cpu";

// Empty when the list is missing or malformed; callers treat that as unknown.
std::vector<int> onlineCpuIds() {
  const auto list = readValue(kCpuDir / "online");
  auto ids = list ? proc_text::cpuListIds(*list) : std::nullopt;
  return ids ? std::move(*ids) : std::vector<int>{};
}

std::string cpuPath(int id) { return "cpu" + std::to_string(id); }

class LinuxSystemSources final : public SystemSources {
 public:
  std::optional<CpuidRegisters> cpuid(std::uint32_t leaf, std::uint32_t subleaf) override {
    // Tells only whether the processor has the instruction; the requested leaf is not compared
    // with the highest one supported.
    if (__get_cpuid_max(0, nullptr) == 0) return std::nullopt;
    CpuidRegisters r;
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
  }

  int onlineCpuCount() override {
    if (const auto list = readValue(kCpuDir / "online")) {
      if (const auto ids = proc_text::cpuListIds(*list)) return static_cast<int>(ids->size());
    }
    // Used when sysfs gives no valid list; 0 means the count is unknown.
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 0;
  }
  int physicalCoreCount() override {
    // Core ids repeat from one package to the next, so a core is identified by the pair. Hardware
    // threads of one core share a pair and collapse: two packages of four cores with two threads
    // each list 16 CPUs and give 8.
    std::set<std::pair<std::string, std::string>> cores;
    for (int id : onlineCpuIds()) {
      const fs::path topology = kCpuDir / cpuPath(id) / "topology";
      const auto package = readValue(topology / "physical_package_id");
      const auto core = readValue(topology / "core_id");
      // One unreadable CPU makes the whole count unknown, as a partial count would be too low.
      if (!package || !core) return -1;
      cores.emplace(*package, *core);
    }
    return cores.empty() ? -1 : static_cast<int>(cores.size());
  }

  int affinityCpuCount() override {
    // The kernel answers EINVAL when the set is smaller than its own CPU mask, so the size doubles
    // from 1024 up to 65536. Other errors end the search with 0.
    for (int size = 1024; size <= (1 << 16); size *= 2) {
      cpu_set_t* set = CPU_ALLOC(size);
      if (!set) return 0;
      const std::size_t bytes = CPU_ALLOC_SIZE(size);
      const int ok = ::sched_getaffinity(0, bytes, set);
      const int count = ok == 0 ? CPU_COUNT_S(bytes, set) : 0;
      CPU_FREE(set);
      if (ok == 0) return count;
      if (errno != EINVAL) return 0;
    }
    return 0;
  }

  std::optional<double> maxCpuMhz() override {
    if (const auto khz = readValue(kCpuDir / "cpu0/cpufreq/cpuinfo_max_freq")) {
      if (const auto v = proc_text_number(*khz)) return *v / 1000.0;
    }
    // Without cpufreq the first listed speed stands in; it is a current speed and can be below the
    // maximum.
    if (const auto info = readFile("/proc/cpuinfo")) {
      const std::vector<double> mhz = proc_text::cpuInfoMhz(*info);
      if (!mhz.empty()) return mhz.front();
    }
    return std::nullopt;
  }

  std::vector<double> currentCpuMhz() override {
    std::vector<double> mhz;
    const std::vector<int> ids = onlineCpuIds();
    for (int id : ids) {
      const auto khz = readValue(kCpuDir / cpuPath(id) / "cpufreq/scaling_cur_freq");
      const auto v = khz ? proc_text_number(*khz) : std::nullopt;
      if (!v) {
        // All or nothing: one CPU without a value discards those already read, and the list then
        // comes from /proc/cpuinfo instead of mixing two sources.
        mhz.clear();
        break;
      }
      mhz.push_back(*v / 1000.0);
    }
    if (!mhz.empty()) return mhz;
    if (const auto info = readFile("/proc/cpuinfo")) return proc_text::cpuInfoMhz(*info);
    return {};
  }

  std::optional<std::int64_t> physicalMemoryBytes() override {
    const auto info = readFile("/proc/meminfo");
    return info ? proc_text::memTotalBytes(*info) : std::nullopt;
  }

  FirmwareModel firmwareModel() override {
    const fs::path dmi = "/sys/class/dmi/id";
    return FirmwareModel{readValue(dmi / "sys_vendor"), readValue(dmi / "product_name"),
                         readValue(dmi / "board_vendor"), readValue(dmi / "board_name")};
  }

  std::optional<std::vector<GraphicsAdapter>> graphicsAdapters() override {
    const fs::path drm = "/sys/class/drm";
    std::error_code ec;
    fs::directory_iterator it(drm, ec);
    // No DRM folder gives nullopt, whereas a folder without cards gives an empty list.
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : it) names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting keeps the adapters in a stable order. It is by text,
    // so "card10" comes before "card2".
    std::sort(names.begin(), names.end());
    std::vector<GraphicsAdapter> adapters;
    for (const std::string& card : names) {
      // Adapters are "cardN"; their connectors are "cardN-<connector>".
      if (card.rfind("card", 0) != 0 || card.find('-') != std::string::npos) continue;
      GraphicsAdapter adapter;
      adapter.description = adapterDescription(drm / card);
      for (const std::string& connector : names) {
        // The dash matters: without it "card1" would also claim the connectors of "card10".
        if (connector.rfind(card + "-", 0) != 0) continue;
        if (readValue(drm / connector / "status") == std::optional<std::string>("connected")) ++adapter.displays;
      }
      adapters.push_back(std::move(adapter));
    }
    return adapters;
  }

  std::optional<SystemCpuTimes> systemCpuTimes() override {
    const auto stat = readFile("/proc/stat");
    return stat ? proc_text::statCpuTimes(*stat) : std::nullopt;
  }

  std::optional<std::uint64_t> processCpuTicks() override {
    const auto stat = readFile("/proc/self/stat");
    return stat ? proc_text::processTicks(*stat) : std::nullopt;
  }

  // The unit of processCpuTicks(): divide its result by this to get seconds.
  long ticksPerSecond() override {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks > 0 ? ticks : 100;
  }

 private:
  // Does not trim, so the text must come from readValue, which has removed the line end.
  static std::optional<double> proc_text_number(const std::string& text) {
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v < 0) return std::nullopt;
    return v;
  }

  // The kernel driver's name and the PCI ids, such as "i915 [8086:5917]"; the card's name
  // when neither can be read.
  static std::string adapterDescription(const fs::path& card) {
    std::error_code ec;
    // The link's target ends in the driver's name, so the last path component is enough. A failed
    // read leaves the name out but still allows the ids.
    const fs::path driver = fs::read_symlink(card / "device/driver", ec);
    std::string text = ec ? std::string() : driver.filename().string();
    const auto vendor = readValue(card / "device/vendor");
    const auto device = readValue(card / "device/device");
    auto hex = [](const std::string& id) { return id.rfind("0x", 0) == 0 ? id.substr(2) : id; };
    if (vendor && device) text += (text.empty() ? "[" : " [") + hex(*vendor) + ":" + hex(*device) + "]";
    return text.empty() ? card.filename().string() : text;
  }
};

ServiceSlot<SystemSources>& slot() {
  static auto* s = new ServiceSlot<SystemSources>(*new LinuxSystemSources);
  return *s;
}

}  // namespace

SystemSources& systemSources() { return slot().get(); }
void setSystemSources(SystemSources* replacement) { slot().set(replacement); }

}  // namespace kst::platform
