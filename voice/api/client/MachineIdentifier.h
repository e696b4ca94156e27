// The machine identifier the host asks for: a printable text that stays the same for one user
// between restarts of the process and changes with the user and with every boot.
#pragma once

#include <cstdint>
#include <string>

namespace OVConferenceClient {

// Visiting order of the byte fill; fixed for every build so that identifiers stay comparable.
inline constexpr int kMachineIdentifierFillOrder[8] = {3, 6, 1, 4, 7, 2, 5, 0};

// The identifier for a start time (100 ns units since 1601, 0 when unknown) and a user name.
std::string ComputeMachineIdentifier(int64_t startTime, const std::string& userName);

// The system's boot time as 100 ns units since 1601, or 0 when it cannot be read.
int64_t SystemStartTime();
// The process user's name, or the empty text.
std::string ProcessUserName();

// The process-wide identifier, computed on first use and kept until the library is unloaded;
// every call returns the same pointer.
const char* MachineIdentifier();

}  // namespace OVConferenceClient
