/*
 * Reads facts about a process through one open descriptor on its /proc folder. open() has to
 * succeed first: both getters work on handle_ and give their unknown answer while it is negative.
 * setProcessId alone changes nothing they report until open() runs again. Image paths arrive as
 * bytes and leave through toUtf16.
 */
#include "talk/base/win32processdetails.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "talk/base/logging.h"

namespace {

// UTF-8 to UTF-16; a byte that does not start a well-formed character stands for U+FFFD.
std::u16string toUtf16(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    char32_t code = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; ok && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      ok = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    // Smallest code each length may carry, which refuses overlong forms: C0 80 decodes to 0, below
    // 0x80, so it is malformed.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && code >= kLeast[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (!ok) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    // Codes past the 16-bit range become a surrogate pair: U+1F600 leaves 0xF600, giving D83D and
    // DE00.
    if (code >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return out;
}

}  // namespace

Win32ProcessDetails::~Win32ProcessDetails() {
  if (handle_ >= 0) ::close(handle_);
}

void Win32ProcessDetails::open() {
  if (handle_ >= 0) {
    ::close(handle_);
    handle_ = -1;
  }
  const std::string path = "/proc/" + std::to_string(processId_);
  handle_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle_ < 0) LOG_ERRNO(LS_ERROR) << "OpenProcess failed";
}

std::u16string Win32ProcessDetails::GetProcessImageName() const {
  if (handle_ < 0) return {};
  char buffer[PATH_MAX];
  const ssize_t length = ::readlinkat(handle_, "exe", buffer, sizeof buffer);
  // readlinkat cuts a long target without an error, so a completely filled buffer counts as
  // possibly truncated.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
  std::u16string path = toUtf16(std::string(buffer, static_cast<std::size_t>(length)));
  return path.size() > kMaxPathUnits ? std::u16string() : path;
}

int Win32ProcessDetails::GetProcessIntegrityLevel() const {
  if (handle_ < 0) return -1;
  struct stat info {};
  if (::fstat(handle_, &info) != 0) {
    LOG_ERRNO(LS_ERROR) << "OpenProcessToken: Failed to get integrity level";
    return -1;
  }
  const uid_t self = ::geteuid();
  // Our own user is tested first, so when we run as root a root process answers 1, not 2.
  if (info.st_uid == self) return 1;
  if (info.st_uid == 0) return 2;
  return -1;
}
