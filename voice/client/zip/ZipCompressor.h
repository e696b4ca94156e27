// Member data into a storage: stored unchanged or as raw deflate.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "voice/client/zip/ZipBuffer.h"
#include "voice/client/zip/ZipStorage.h"

namespace Zip {

// Call compress for the chunks in order, then finish once after the last. The output buffer is
// only working space, and its old content is lost when deflating.
class Compressor {
 public:
  explicit Compressor(Storage& storage) : storage_(storage) {}
  virtual ~Compressor() = default;
  // Bytes appended to the storage.
  virtual uint32_t compress(const Chunk& input, Buffer& output, uint32_t bufferSize) = 0;
  virtual uint32_t finish(Buffer& output, uint32_t bufferSize);

 protected:
  // Borrowed, so the storage must outlive the compressor.
  Storage& storage_;
};

class StoreCompressor : public Compressor {
 public:
  using Compressor::Compressor;
  uint32_t compress(const Chunk& input, Buffer& output, uint32_t bufferSize) override;
};

class DeflateCompressor : public Compressor {
 public:
  DeflateCompressor(Storage& storage, int level);
  ~DeflateCompressor() override;
  // A copied z_stream would point to the same zlib state, and two destructors would end it.
  DeflateCompressor(const DeflateCompressor&) = delete;
  DeflateCompressor& operator=(const DeflateCompressor&) = delete;

  uint32_t compress(const Chunk& input, Buffer& output, uint32_t bufferSize) override;
  uint32_t finish(Buffer& output, uint32_t bufferSize) override;

 private:
  uint32_t run(Buffer& output, uint32_t bufferSize, int flush);
  // Zeroed because deflateInit2 reads the allocator fields, where null selects zlib's own.
  z_stream stream_{};
};

}  // namespace Zip
