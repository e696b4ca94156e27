/*
 * Prepares the registration of a crash-dump client: the folder is checked as UTF-8, made absolute,
 * converted to UTF-16, cut into fixed-size entries and passed to RegisterWithServer. That last
 * step throws here, so CreateExceptionHandler ends in an exception even for a good folder.
 * InstallExceptionHandler turns this into a logged warning and a null result, WriteProcessDump
 * into false.
 */
#include "voice/api/ExceptionHandler.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "Filum/Util/Log.h"

namespace OVConferenceClient {
namespace {

constexpr size_t kMaxPathLength = 32767;
constexpr size_t kMaxEntries = 4096;  // 1 MiB of entries
// One unit less than the field, so the copies below never write a field's last unit.
constexpr size_t kPieceLength = CustomInfoEntry::kFieldLength - 1;

[[noreturn]] void InvalidUtf8() { throw std::range_error("invalid UTF-8 sequence"); }

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF) to UTF-16.
std::u16string Utf8ToUtf16(const std::string& text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    uint32_t code = 0;
    size_t extra = 0;
    if (lead < 0x80) {
      code = lead;
      extra = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      code = lead & 0x1F;
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      code = lead & 0x0F;
      extra = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      code = lead & 0x07;
      extra = 3;
    } else {
      InvalidUtf8();
    }
    // i + extra is the index of the sequence's last byte; a three-byte lead at 0 in a two-byte
    // text gives 2 >= 2 and is rejected before any read past the end.
    if (extra > 0 && i + extra >= text.size()) InvalidUtf8();
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) InvalidUtf8();
      code = (code << 6) | (next & 0x3F);
    }
    // Two-byte forms need no minimum check, because a lead of C2 or more already yields at least
    // 0x80. E0 80 80 would decode to 0 and is refused here.
    if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
      InvalidUtf8();
    if (code >= 0x10000) {
      // Splits the code into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give
      // D83D and lower ten bits 0x200 give DE00.
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
    i += extra + 1;
  }
  return out;
}

class CrashHandOff : public ExceptionHandler {
 public:
  explicit CrashHandOff(std::vector<CustomInfoEntry> entries) : entries_(std::move(entries)) {}
  // The server writes the dump of this process.
  bool WriteDumpNow() { return false; }

 private:
  std::vector<CustomInfoEntry> entries_;  // lives as long as the registration pointing at it
};

// The crash-generation client's registration with the server on the pipe. No server exists
// on this platform.
void RegisterWithServer(const std::u16string&, int32_t, const std::vector<CustomInfoEntry>&) {
  throw std::runtime_error("Can not register the crash generation client with the server. Is server running?");
}

}  // namespace

// A value longer than one piece is spread over consecutive entries that repeat the name; two full
// pieces plus one unit make three entries. An empty value yields no entry, while a name that
// doesn't fit is refused, not split.
std::vector<CustomInfoEntry> EncodeCustomClientInfo(
    const std::vector<std::pair<std::u16string, std::u16string>>& pairs) {
  std::vector<CustomInfoEntry> entries;
  for (const auto& [name, value] : pairs) {
    if (name.size() > kPieceLength) throw std::invalid_argument("Can't encode CustomInfoEntry: key length exceeds limit");
    for (size_t at = 0; at < value.size(); at += kPieceLength) {
      if (entries.size() >= kMaxEntries)
        throw std::length_error("Can't encode CustomInfoEntry: exceeded numbers of entries in CustomClientInfo");
      CustomInfoEntry entry;
      name.copy(entry.name, name.size());
      value.copy(entry.value, kPieceLength, at);
      entries.push_back(entry);
    }
  }
  return entries;
}

const std::u16string& CrashServerPipeName() {
  static const std::u16string name = u"\\\\.\\pipe\\OVCGS_2.8.1";
  return name;
}

std::unique_ptr<ExceptionHandler> CreateExceptionHandler(const std::string& folder, int32_t dumpType) {
  // Called only for its exception: a malformed folder is rejected before it reaches the filesystem
  // calls.
  Utf8ToUtf16(folder);
  const std::u16string& pipe = CrashServerPipeName();
  std::error_code error;
  std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(folder), error);
  if (error) throw std::runtime_error("Can not determine the dump folder's full path: " + error.message());
  std::u16string fullPath = Utf8ToUtf16(full.string());
  if (fullPath.size() >= kMaxPathLength) throw std::length_error("Exceeded max dump dir path length");
  std::vector<CustomInfoEntry> entries = EncodeCustomClientInfo({{u"ov_dump_path", fullPath}});
  RegisterWithServer(pipe, dumpType, entries);
  // Moving the vector hands over its buffer, so entry addresses taken during registration would
  // stay valid.
  return std::make_unique<CrashHandOff>(std::move(entries));
}

std::unique_ptr<ExceptionHandler> InstallExceptionHandler(Filum::Util::LogFrontend& logger, const char* folder,
                                                          int32_t dumpType) {
  try {
    return CreateExceptionHandler(folder, dumpType);
  } catch (const std::range_error&) {
    logger.Log("EXC_HAN0001", Filum::Util::WARNING,
               "Invalid UTF8 byte stream. Crash dump will not be created. Invalid sequence: %s", folder);
  } catch (const std::exception& failure) {
    logger.Log("EXC_HAN0002", Filum::Util::WARNING, "Can not initialize the crash generation subsystem: %s",
               failure.what());
  }
  return nullptr;
}

bool WriteProcessDump(const char* folder) {
  try {
    std::unique_ptr<ExceptionHandler> handler = CreateExceptionHandler(folder, 0);
    // The cast holds because CreateExceptionHandler builds no other type than CrashHandOff.
    return static_cast<CrashHandOff*>(handler.get())->WriteDumpNow();
  } catch (...) {
    return false;
  }
}

}  // namespace OVConferenceClient
