/*
 * Turns chunks of a member into bytes appended to the storage. Storing passes a chunk straight
 * through, while deflate keeps one zlib stream across the chunks and drains it through the
 * caller's output buffer until finish ends it. The returned counts add up to the member's
 * compressed size.
 */
#include "voice/client/zip/ZipCompressor.h"

#include <cstring>

#include "voice/common/Exception.h"

namespace Zip {

// Fits a compressor that holds nothing back between chunks.
uint32_t Compressor::finish(Buffer&, uint32_t) { return 0; }

uint32_t StoreCompressor::compress(const Chunk& input, Buffer&, uint32_t) {
  storage_.write(input.data, input.length, kAppend);
  return input.length;
}

DeflateCompressor::DeflateCompressor(Storage& storage, int level) : Compressor(storage) {
  // Raw deflate: no zlib header or trailer inside a zip member.
  if (deflateInit2(&stream_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw OVC::Exception("Can not initialize deflate compressor.");
}

DeflateCompressor::~DeflateCompressor() { deflateEnd(&stream_); }

uint32_t DeflateCompressor::compress(const Chunk& input, Buffer& output, uint32_t bufferSize) {
  stream_.next_in = const_cast<Bytef*>(input.data);
  stream_.avail_in = input.length;
  return run(output, bufferSize, Z_NO_FLUSH);
}

uint32_t DeflateCompressor::finish(Buffer& output, uint32_t bufferSize) {
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  return run(output, bufferSize, Z_FINISH);
}

uint32_t DeflateCompressor::run(Buffer& output, uint32_t bufferSize, int flush) {
  output.length = 0;
  // At least one byte, because deflate reports an error when it has no output space.
  output.grow(bufferSize > 0 ? bufferSize : 1);
  uint64_t total = 0;
  // A full buffer may mean that zlib holds more. With 100 bytes of room and 250 waiting, the
  // rounds write 100, 100 and 50, and the last ends the loop.
  do {
    stream_.next_out = output.data();
    stream_.avail_out = output.capacity();
    if (deflate(&stream_, flush) < 0) throw OVC::Exception("Compression failed.");
    const uint32_t produced = output.capacity() - stream_.avail_out;
    storage_.write(output.data(), produced, kAppend);
    total += produced;
  } while (stream_.avail_out == 0);
  return static_cast<uint32_t>(total);
}

}  // namespace Zip
