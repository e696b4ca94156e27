// Win32ProcessDetails: the image path and the integrity level of another process, for the
// window picker's list of shareable applications. Here a process is its /proc/<pid> folder:
// the image is its exe link, and the level follows the process's owner (our own user is the
// medium level, root the high one when we are not root). Answers -1 and empty text when unknown.
#pragma once

#include <cstdint>
#include <string>

class Win32ProcessDetails {
 public:
  // Longest image path answered, in UTF-16 units; a longer one answers empty text.
  static constexpr std::size_t kMaxPathUnits = 259;

  explicit Win32ProcessDetails(std::uint32_t processId = 0) : processId_(processId) {}
  ~Win32ProcessDetails();
  Win32ProcessDetails(const Win32ProcessDetails&) = delete;
  Win32ProcessDetails& operator=(const Win32ProcessDetails&) = delete;

  void setProcessId(std::uint32_t processId) { processId_ = processId; }
  // Opens the process; logs "OpenProcess failed" when it cannot.
  void open();
  std::u16string GetProcessImageName() const;
  // -1 unknown, 1 medium (our own user), 2 high (root, when we are not root); 0 is not answered.
  int GetProcessIntegrityLevel() const;

 private:
  std::uint32_t processId_;
  int handle_ = -1;  // the open /proc/<pid> folder
};
