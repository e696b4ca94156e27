// Starting, watching and querying processes. Exit codes read as the rest of the system reads
// Windows ones: kStillActive while running, the child's own code otherwise, with the negative
// codes a program returns (-1, -2) kept negative and a death by signal s read as 128 + s.
// Failures answer null and set lastError() (platform/LastError.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kst::platform {

constexpr int kStillActive = 259;
// Command lines are built into buffers of this many characters, the terminator included.
constexpr std::size_t kMaxCommandLine = 512;

// Splits a command line by the Windows rules: the program name runs to the next blank, or to
// the closing quote when it starts with one; in the arguments blanks separate outside quotes,
// 2n backslashes before a quote give n backslashes and a quote that opens or closes, 2n + 1
// give n backslashes and a literal quote, and "" inside quotes gives a literal quote.
// Backslashes elsewhere are literal.
std::vector<std::string> splitCommandLine(std::string_view line);
// The arguments part alone: every word by the argument rules, no program name.
std::vector<std::string> splitArguments(std::string_view line);

// The Windows-style exit code of a wait status.
int exitCodeFromWaitStatus(int status);

class Process {
 public:
  virtual ~Process() = default;
  virtual std::uint32_t id() const = 0;
  virtual bool isAlive() = 0;
  // kStillActive while it runs; the exit code once a child of ours ended; nullopt when the
  // code cannot be read (a process we did not start that has ended).
  virtual std::optional<int> exitCode() = 0;
  // Full path of the program file; empty when it cannot be read.
  virtual std::string imagePath() = 0;
  // Waits up to timeoutMs (negative: no limit) for the end; true once ended.
  virtual bool wait(int timeoutMs) = 0;
};

class Processes {
 public:
  virtual ~Processes() = default;
  // Starts the program named at the head of a command line with the arguments after it. The
  // child keeps standard input, output and error; every other descriptor is closed in it.
  // A line that does not fit kMaxCommandLine is refused with kErrorInvalidParameter.
  virtual std::unique_ptr<Process> start(std::string_view commandLine) = 0;
  // The same with the program path given apart and the arguments as their own line.
  virtual std::unique_ptr<Process> start(const std::string& program, std::string_view arguments) = 0;
  // Any running process by id.
  virtual std::unique_ptr<Process> open(std::uint32_t processId) = 0;
  // Ids of the processes running now (a snapshot), in ascending order.
  virtual std::vector<std::uint32_t> runningProcessIds() = 0;
  // Physical cores of the machine; 0 when they cannot be counted.
  virtual unsigned physicalCoreCount() = 0;
};

Processes& processes();
void setProcesses(Processes* replacement);

}  // namespace kst::platform
