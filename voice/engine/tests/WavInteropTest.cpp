// Files written here are read back by libsndfile, and files libsndfile writes are read here.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "voice/engine/wav_file.h"

namespace {

// Reserves a unique name by creating an empty file, which the writers then reopen by path. The
// destructor removes it at the end of each loop pass, also when a failed ASSERT leaves the test
// early.
struct TempPath {
  std::string path;
  TempPath() {
    // Must be a writable array, since mkstemp replaces the X characters in place.
    char name[] = "/tmp/ovc_wav_XXXXXX";
    const int fd = mkstemp(name);
    close(fd);
    path = name;
  }
  ~TempPath() { unlink(path.c_str()); }
};

// Repeatable test data that jumps over the whole 32-bit range, with both signs and busy low bits.
// The product is cut to 32 bits: sample 1 is 0x9E3779B1, which is negative, and sample 2 is
// 0x3C6EF362.
std::vector<int32_t> Ramp(uint32_t frames, uint32_t channels) {
  std::vector<int32_t> v(size_t{frames} * channels);
  for (size_t i = 0; i < v.size(); ++i) v[i] = int32_t(uint32_t(i * 2654435761u));
  return v;
}

// The table pairs writer settings with the type and subtype libsndfile must recognise. A channel
// mask of 3 turns the file into WAVEX, while six channels with mask 0 stay plain WAV, and 20-bit
// samples appear as 24-bit because they are stored in 3 bytes.
TEST(WavInterop, LibsndfileReadsWhatWeWrite) {
  struct Case {
    uint32_t flags, bits, channels, mask;
    int major, subtype;
  } cases[] = {
      {0, 16, 1, 0, SF_FORMAT_WAV, SF_FORMAT_PCM_16},
      {0, 24, 6, 0, SF_FORMAT_WAV, SF_FORMAT_PCM_24},
      {0, 32, 1, 0, SF_FORMAT_WAV, SF_FORMAT_PCM_32},
      {0, 20, 1, 0, SF_FORMAT_WAV, SF_FORMAT_PCM_24},
      {2, 32, 6, 0, SF_FORMAT_WAV, SF_FORMAT_FLOAT},
      {0, 16, 2, 3, SF_FORMAT_WAVEX, SF_FORMAT_PCM_16},
      {2, 32, 2, 3, SF_FORMAT_WAVEX, SF_FORMAT_FLOAT},
      {0x8, 24, 1, 0, SF_FORMAT_WAV, SF_FORMAT_PCM_24},
      {0x8 | 0x10, 16, 6, 0, SF_FORMAT_RF64, SF_FORMAT_PCM_16},
      {0x8 | 0x10 | 2, 32, 1, 0, SF_FORMAT_RF64, SF_FORMAT_FLOAT},
  };
  const uint32_t frames = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " bits " << c.bits << " channels " << c.channels);
    TempPath file;
    const std::vector<int32_t> ints = Ramp(frames, c.channels);
    std::vector<float> floats(ints.size());
    // The division is done in double, so the only rounding is the final one to float. These exact
    // floats must come back from a float file.
    for (size_t i = 0; i < ints.size(); ++i) floats[i] = float(ints[i] / 2147483648.0);
    const bool is_float = c.flags & 2;
    std::vector<void*> ptrs(c.channels);
    for (uint32_t ch = 0; ch < c.channels; ++ch)
      ptrs[ch] = is_float ? static_cast<void*>(floats.data() + ch) : const_cast<int32_t*>(ints.data() + ch);
    const cdsp_channel_buffers d{c.channels, c.channels, is_float ? CDSP_SAMPLE_FLOAT32_RAW : CDSP_SAMPLE_INT32,
                                 ptrs.data()};
    wav_file w;
    ASSERT_EQ(wav_open_write_file(&w, file.path.c_str(), c.flags, 44100, c.channels, c.mask, c.bits), 0);
    ASSERT_EQ(wav_begin_data(&w), 0);
    ASSERT_EQ(wav_write_frames(&w, &d, frames), 0);
    // The file is finished and closed before libsndfile opens it by path, so that it sees the
    // final header and all the data.
    ASSERT_EQ(wav_finish(&w), 0);
    wav_close(&w);

    SF_INFO info{};
    SNDFILE* sf = sf_open(file.path.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.channels, int(c.channels));
    EXPECT_EQ(info.frames, frames);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.major);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, c.subtype);
    if (is_float) {
      std::vector<float> back(floats.size());
      EXPECT_EQ(sf_readf_float(sf, back.data(), frames), frames);
      EXPECT_EQ(back, floats);
    } else {
      std::vector<int32_t> back(ints.size());
      sf_command(sf, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
      EXPECT_EQ(sf_readf_int(sf, back.data(), frames), frames);
      // Bits that survive in the file, rounded up to whole bytes: 20 gives (20 + 7) / 8 * 8 = 24.
      const int kept = int((c.bits + 7) / 8 * 8);
      for (size_t i = 0; i < ints.size(); ++i) {
        // libsndfile returns integers aligned to the top of 32 bits, so the expected value is the
        // source with its low bits cleared. Integer input is cut, not rounded: 0x3C6EF362 becomes
        // 0x3C6EF300 at 24 bits and 0x3C6E0000 at 16. The left shift is done unsigned to keep
        // negative samples well defined.
        const int32_t expect = int32_t(uint32_t(ints[i] >> (32 - kept)) << (32 - kept));
        ASSERT_EQ(back[i], expect) << i;
      }
    }
    sf_close(sf);
  }
}

// The reference is not the integers but what libsndfile itself reads back from its file. Its
// conversion while writing is therefore on both sides of the comparison, and only the two readers
// are measured against each other.
TEST(WavInterop, WeReadWhatLibsndfileWrites) {
  const int formats[] = {SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24,
                         SF_FORMAT_RF64 | SF_FORMAT_PCM_32, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                         SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, SF_FORMAT_WAV | SF_FORMAT_PCM_U8};
  const uint32_t frames = 777, channels = 2;
  std::vector<int32_t> ints = Ramp(frames, channels);
  for (const int format : formats) {
    SCOPED_TRACE(testing::Message() << std::hex << format);
    TempPath file;
    SF_INFO info{};
    info.samplerate = 22050;
    info.channels = int(channels);
    info.format = format;
    SNDFILE* sf = sf_open(file.path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    sf_command(sf, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
    ASSERT_EQ(sf_writef_int(sf, ints.data(), frames), frames);
    // Closing completes the file, so it has to come before either reader opens the path.
    sf_close(sf);
    sf = sf_open(file.path.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr);
    std::vector<float> expect(ints.size());
    sf_command(sf, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    ASSERT_EQ(sf_readf_float(sf, expect.data(), frames), frames);
    sf_close(sf);

    wav_file r;
    // Accepts positive results as well, since only negative ones mean that the open failed.
    ASSERT_GE(wav_open_read_file(&r, file.path.c_str(), nullptr), 0);
    EXPECT_EQ(r.format.sample_rate, 22050u);
    EXPECT_EQ(wav_frame_count(&r), frames);
    std::vector<float> back(ints.size());
    void* ptrs[2] = {back.data(), back.data() + 1};
    const cdsp_channel_buffers d{channels, channels, CDSP_SAMPLE_FLOAT32_RAW, ptrs};
    uint32_t got = 0;
    // A request for exactly the frames present returns 0; the result 1 is for a request that runs
    // past the end.
    EXPECT_EQ(wav_read_frames(&r, &d, frames, &got), 0);
    EXPECT_EQ(got, frames);
    // Allows a difference of a few units in the last place, as the two readers may scale integers
    // in different ways.
    for (size_t i = 0; i < back.size(); ++i) ASSERT_FLOAT_EQ(back[i], expect[i]) << i;
    wav_close(&r);
  }
}

}  // namespace
