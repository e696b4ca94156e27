/*
 * Turns system error numbers into English messages from a fixed table, through a slot whose
 * service can be replaced.
 */
#include "platform/SystemErrorText.h"

#include <utility>

#include "platform/ServiceSlot.h"

namespace kst::platform {
namespace {

// Messages of the system error numbers the plug-in reports. Numbers outside this table have
// no message, as a system without a message table would answer.
constexpr std::pair<unsigned, const char*> kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {87, "The parameter is incorrect."},
    {122, "The data area passed to a system call is too small."},
    {183, "Cannot create a file when that file already exists."},
    {1460, "This operation returned because the timeout period expired."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10060,
     "A connection attempt failed because the connected party did not properly respond after a "
     "period of time, or established connection failed because connected host has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
};

class LinuxSystemErrorText final : public SystemErrorText {
 public:
  // The second argument is ignored: the text depends on the number alone and has no placeholders
  // to fill. The caller gets its own copy of the string.
  std::optional<std::string> message(unsigned error, const char*) override {
    // Compares entry by entry, so the table's order does not affect the result: 5 gives "Access is
    // denied.", while 4 matches no entry and falls through to nullopt.
    for (const auto& [number, text] : kMessages)
      if (number == error) return std::string(text);
    return std::nullopt;
  }
};

ServiceSlot<SystemErrorText>& slot() {
  // Created on the first call and never deleted, so a message can still be looked up while static
  // objects are being destroyed.
  static auto* s = new ServiceSlot<SystemErrorText>(*new LinuxSystemErrorText);
  return *s;
}

}  // namespace

SystemErrorText& systemErrorText() {
  return slot().get();
}
void setSystemErrorText(SystemErrorText* replacement) {
  slot().set(replacement);
}

}  // namespace kst::platform
