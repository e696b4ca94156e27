// When a file device's frame 0 was due, read back from the file devices' state-dump text (the
// "Frame 0 due at" line of the opened device with this file). The monotonic clock is the
// machine's, so a test can put one process's input and another's output on one time line.
#pragma once

#include <cstdlib>
#include <string>

namespace voice_devices {

// The frame-0 time of the last opened device with this file, or -1 when there is none.
inline long long FrameZeroMs(const std::string& dump, const std::string& file) {
  size_t at = dump.find("Opened devices:");
  const std::string name = "\tFile name: " + file + "\n";
  long long ms = -1;
  while (at != std::string::npos && (at = dump.find(name, at)) != std::string::npos) {
    at += name.size();
    const size_t end = dump.find("\n\n", at);
    const size_t due = dump.find("Frame 0 due at: ", at);
    if (due != std::string::npos && due < end) ms = std::atoll(dump.c_str() + due + 16);
  }
  return ms;
}

}  // namespace voice_devices
