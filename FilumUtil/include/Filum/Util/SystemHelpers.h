// Texts of system error codes, hexadecimal dumps, UTF-16 to UTF-8 conversion and the
// per-thread COM start-up, which has nothing to start on this platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Filum::Util {

// The system's message for a code with its trailing line break ("\r\n"); for a code
// without text, the code's four bytes in memory order as hexadecimal.
std::string FormatSystemMessage(int32_t code);
// The same without the last two characters of a found message.
std::string FormatSystemMessageLine(int32_t code);
// The message with every trailing carriage return and line feed removed.
std::string SystemMessageText(int32_t code);
// The message alone, "" when the system has none.
std::string SystemMessageOrEmpty(int32_t code);

std::string WideToUtf8(const std::u16string& wide);
std::u16string Utf8ToWide(const std::string& narrow);
std::string HexBytes(const void* data, size_t length);

// True: there is no per-thread COM state to set up here.
bool CoInitializeChecked();

}  // namespace Filum::Util
