/*
 * Writes a zip archive to a file or to memory, one member at a time. add reserves room for the
 * local header, streams the input through a compressor while it sums sizes and CRC, then fills in
 * the header and records the entry. finish turns the records into the central directory and the
 * end record and closes the storage. File chunks, compressed output and headers share scratch_, so
 * its content lasts only until the next of these steps. level_ also holds the state: a negative
 * value means there is nothing left to finish.
 */
#include "voice/client/zip/ZipWriter.h"

#include <zlib.h>

#include <memory>

#include "voice/client/zip/ZipCompressor.h"
#include "voice/common/Exception.h"
#include "voice/common/TimePoint.h"

namespace Zip {
namespace {

constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr uint32_t kEndSignature = 0x06054B50;

// Guards the 16-bit name length and member count: 65535 passes, 65536 throws.
uint16_t narrow16(size_t value) {
  if (value > 0xFFFF) throw OVC::Exception(OVC::kConversionError);
  return static_cast<uint16_t>(value);
}

struct MethodFields {
  uint16_t method, version;
};
MethodFields methodFields(uint32_t method) {
  // The writer's 0 and 1 become the zip methods 0 (stored) and 8 (deflate), which need format
  // version 1.0 and 2.0, written as 10 and 20.
  if (method == 0) return {0, 10};
  if (method == 1) return {8, 20};
  throw OVC::Exception("Invalid compression method.");
}

uint32_t add32(uint32_t total, uint64_t more) {
  // The 64-bit operand widens the sum, so it can't wrap before the check.
  if (total + more > UINT32_MAX) throw OVC::Exception(OVC::kConversionError);
  return static_cast<uint32_t>(total + more);
}

// Method, time, date, CRC and sizes: the run shared by the local and central headers.
void appendEntryFields(Buffer& b, const EntryRecord& e) {
  const MethodFields m = methodFields(e.method);
  b.appendLe(m.version, 2);
  b.appendLe(0, 2);  // flags
  b.appendLe(m.method, 2);
  b.appendLe(e.time, 2);
  b.appendLe(e.date, 2);
  b.appendLe(e.crc32, 4);
  b.appendLe(e.compressedSize, 4);
  b.appendLe(e.uncompressedSize, 4);
  b.appendLe(narrow16(e.name.size()), 2);
  b.appendLe(0, 2);  // extra field length
}

}  // namespace

Writer::Writer(const std::string& path, uint32_t bufferSize)
    : fileStorage_(path), inFile_(true), bufferSize_(bufferSize) {}

Writer::Writer(uint32_t bufferSize) : inFile_(false), bufferSize_(bufferSize) {}

Writer::Writer(Writer&& other)
    : fileStorage_(std::move(other.fileStorage_)),
      memoryStorage_(other.memoryStorage_),
      inFile_(other.inFile_),
      entries_(std::move(other.entries_)),
      bufferSize_(other.bufferSize_),
      method_(other.method_),
      level_(other.level_),
      scratch_(std::move(other.scratch_)) {
  // Moving a Buffer leaves its old length and capacity behind with a null block. Without this
  // reset, grow would see enough capacity and a later write would go through the null pointer.
  other.scratch_ = Buffer();
  // Keeps the destructor of the moved-from writer from finishing an archive it no longer holds.
  other.level_ = -1;
}

Writer::~Writer() {
  // Completes an archive that finish was not called on. An exception leaving a destructor would
  // end the program, so errors are dropped here; call finish to see them.
  if (level_ >= 0) {
    try {
      finish();
    } catch (...) {
    }
  }
}

void Writer::setCompression(uint32_t method, int level) {
  // The cast turns -1 into 4294967295, so one comparison refuses negative levels too.
  if (static_cast<uint32_t>(level) > 9) throw OVC::Exception("Invalid compression level specified.");
  method_ = method;
  level_ = level;
}

void Writer::add(Input& input) {
  EntryRecord entry;
  entry.method = method_;
  entry.name = input.name;
  narrow16(entry.name.size());  // refused before any byte of the member is written
  const std::tm t = OVC::ToLocalTime(input.modificationTime());
  // The year since 1980 sits above bit 9, the month in bits 5 to 8 and the day below: 2024-03-15
  // gives 22528 + 96 + 15 = 0x586F.
  entry.date = static_cast<uint16_t>(((t.tm_year + 1900 - 1980) << 9) + ((t.tm_mon + 1) << 5) + (t.tm_mday & 0x1F));
  // Seconds are kept in steps of two: 13:45:30 gives 26624 + 1440 + 15 = 0x6DAF.
  entry.time = static_cast<uint16_t>((t.tm_hour << 11) + ((t.tm_min & 0x3F) << 5) + ((t.tm_sec / 2) & 0x1F));

  Storage& storage = current();
  entry.localHeaderOffset = storage.size();
  // CRC and sizes are known only after the data has streamed, so zeros hold the place of the 30
  // fixed header bytes.
  const uint8_t placeholder[30] = {};
  storage.write(placeholder, 30, kAppend);
  storage.write(entry.name.data(), static_cast<uint32_t>(entry.name.size()), kAppend);

  std::unique_ptr<Compressor> compressor;
  if (entry.method == 0) compressor = std::make_unique<StoreCompressor>(storage);
  else if (entry.method == 1) compressor = std::make_unique<DeflateCompressor>(storage, level_);

  const uint32_t chunkBytes = bufferSize_ / 2;
  if (compressor) {
    uLong crc = crc32(0, nullptr, 0);
    Buffer temporary;
    Chunk chunk;
    input.read(chunk, scratch_, chunkBytes);
    while (chunk.length > 0) {
      entry.uncompressedSize = add32(entry.uncompressedSize, chunk.length);
      crc = crc32(crc, chunk.data, chunk.length);
      // A file chunk lies in scratch_ itself, and compressing into that buffer would overwrite
      // input not yet consumed. Such chunks go through the temporary buffer.
      Buffer& output = scratch_.contains(chunk.data) ? temporary : scratch_;
      entry.compressedSize = add32(entry.compressedSize, compressor->compress(chunk, output, chunkBytes));
      input.read(chunk, scratch_, chunkBytes);
    }
    entry.compressedSize = add32(entry.compressedSize, compressor->finish(scratch_, chunkBytes));
    entry.crc32 = static_cast<uint32_t>(crc);
  }
  writeLocalHeader(entry);
  // Recorded last, so a member that threw on the way is not listed in the central directory.
  entries_.push_back(std::move(entry));
}

void Writer::writeLocalHeader(const EntryRecord& entry) {
  scratch_.length = 0;
  scratch_.appendLe(kLocalSignature, 4);
  appendEntryFields(scratch_, entry);
  current().write(scratch_.data(), scratch_.length, entry.localHeaderOffset);
  // Has the length reserved in add, so it ends exactly where the member's data begins.
  current().write(entry.name.data(), static_cast<uint32_t>(entry.name.size()), entry.localHeaderOffset + 30);
}

uint32_t Writer::finish() {
  if (level_ < 0) throw OVC::Exception("Archive is already finished.");
  Storage& storage = current();
  const uint16_t count = narrow16(entries_.size());
  uint32_t directoryBytes = 0;
  for (const EntryRecord& e : entries_) {
    scratch_.length = 0;
    scratch_.appendLe(kCentralSignature, 4);
    scratch_.appendLe(20, 2);  // made by: MS-DOS attributes, version 2.0
    appendEntryFields(scratch_, e);
    scratch_.appendLe(0, 2);  // comment length
    scratch_.appendLe(0, 2);  // disk number
    scratch_.appendLe(0, 2);  // internal attributes
    scratch_.appendLe(0, 4);  // external attributes
    scratch_.appendLe(e.localHeaderOffset, 4);
    scratch_.append(e.name.data(), static_cast<uint32_t>(e.name.size()));
    storage.write(scratch_.data(), scratch_.length, kAppend);
    directoryBytes = add32(directoryBytes, scratch_.length);
  }
  scratch_.length = 0;
  scratch_.appendLe(kEndSignature, 4);
  scratch_.appendLe(0, 2);
  scratch_.appendLe(0, 2);
  scratch_.appendLe(count, 2);
  scratch_.appendLe(count, 2);
  scratch_.appendLe(directoryBytes, 4);
  // The directory starts where the members end: with 620 bytes written, 120 of them directory, the
  // offset is 500.
  scratch_.appendLe(storage.size() - directoryBytes, 4);
  scratch_.appendLe(0, 2);
  storage.write(scratch_.data(), scratch_.length, kAppend);
  // Set before close, so that if close throws, the destructor does not write a second directory.
  level_ = -2;
  return storage.close();
}

}  // namespace Zip
