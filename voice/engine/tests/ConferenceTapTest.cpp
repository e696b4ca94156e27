/*
 * Switches taps on, sends known traffic through the engine and checks what the taps wrote.
 * Conference a encodes blocks in Uplink, its log collects the packets, Push hands them to
 * conference b, and cdsp_render_conferences runs the playing side, so the taps at both ends can be
 * compared with the packets sent. Dump writes a tap to one temporary file, which ReadShape or the
 * recording reader then opens; the next Dump replaces it, so each must be read before another is
 * made. The lanes' tap tables and the statistics files are tested without traffic.
 */
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cstdio>
#include <string>
#include <vector>

#include "voice/engine/audio_log.h"
#include "voice/engine/conference.h"
#include "voice/engine/recording.h"
#include "voice/engine/stream.h"
#include "voice/engine/tests/ConferenceFixture.h"

namespace {

using cdsp_test::ConferenceFixture;
using cdsp_test::ProducedLog;
using cdsp_test::TestBlock;

class ConferenceTaps : public ConferenceFixture {
 protected:
  // Dumps a tap into a file; the bytes written.
  std::vector<uint8_t> Dump(int32_t id, uint32_t tap, int expected = CDSP_OK) {
    // Opening with "wb" empties the file, so nothing of an earlier dump remains even when the tap
    // refuses to write. The stream is closed before the file is read back, so that buffered bytes
    // have reached it.
    cdsp_stream stream;
    EXPECT_NE(cdsp_stream_open_file(&stream, path_.c_str(), "wb"), nullptr);
    EXPECT_EQ(cdsp_conf_write_audio_log(engine_, id, tap, &stream), expected);
    cdsp_stream_close(&stream);
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path_.c_str(), "rb")) {
      // An int, because EOF must stay distinct from a data byte of 0xFF.
      int c;
      while ((c = std::fgetc(f)) != EOF) bytes.push_back(uint8_t(c));
      std::fclose(f);
    }
    return bytes;
  }
  struct WavShape {
    int channels, subformat, rate;
    sf_count_t frames;
  };
  // Reads the file the last Dump left. Rows are appended to frames, one per time step with one
  // value per channel, so a caller that reuses the list has to clear it first. A file that cannot
  // be opened fails the test and gives a shape of zeros.
  WavShape ReadShape(std::vector<std::vector<int32_t>>* frames = nullptr) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path_.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    if (!file) return {};
    if (frames) {
      std::vector<int32_t> all(size_t(info.frames * info.channels));
      sf_readf_int(file, all.data(), info.frames);
      // The samples arrive interleaved: with 5 channels, row 2 is items 10 to 14.
      for (sf_count_t k = 0; k < info.frames; ++k)
        frames->emplace_back(all.begin() + k * info.channels, all.begin() + (k + 1) * info.channels);
    }
    sf_close(file);
    return {info.channels, info.format & SF_FORMAT_SUBMASK, info.samplerate, info.frames};
  }
  void TearDown() override {
    std::remove(path_.c_str());
    ConferenceFixture::TearDown();
  }
  // The process id keeps test processes running side by side from writing to the same file.
  std::string path_ = std::string("/tmp/ovc_conf_tap_") + std::to_string(::getpid()) + ".bin";
};

// Starting, stopping and asking after taps; unknown taps and conferences.
TEST_F(ConferenceTaps, StartStopAndQueries) {
  int32_t id = -1;
  ASSERT_EQ(Open(&id, 15, 24000), CDSP_OK);
  EXPECT_EQ(cdsp_conf_audio_log_flags(engine_, id, 6), 0u);
  // A tap can be started once and stopped once: repeating either call is a state error, and after
  // the stop both queries are back at 0.
  EXPECT_EQ(cdsp_conf_start_audio_log(engine_, id, 6, 60), CDSP_OK);
  EXPECT_EQ(cdsp_conf_start_audio_log(engine_, id, 6, 60), CDSP_ERR_STATE);
  EXPECT_EQ(cdsp_conf_audio_log_flags(engine_, id, 6), 2u);
  EXPECT_EQ(cdsp_conf_audio_log_info(engine_, id, 6), 3u);
  EXPECT_EQ(cdsp_conf_stop_audio_log(engine_, id, 6), CDSP_OK);
  EXPECT_EQ(cdsp_conf_stop_audio_log(engine_, id, 6), CDSP_ERR_STATE);
  EXPECT_EQ(cdsp_conf_audio_log_flags(engine_, id, 6), 0u);
  EXPECT_EQ(cdsp_conf_audio_log_info(engine_, id, 6), 0u);

  const char* names[] = {"net_receive.wav",  "net_play.wav",     "pbx_downlink.wav", "pbx_downlink_proc.wav",
                         "pbx_uplink.wav",   "net_receive.ovc3", "net_output.wav"};
  // No tap is running at this point, so the names must be found without one. Tap 7 is the first
  // past the end.
  for (uint32_t tap = 0; tap < 7; ++tap) EXPECT_STREQ(cdsp_conf_find_audio_log(engine_, id, tap), names[tap]);
  EXPECT_EQ(cdsp_conf_find_audio_log(engine_, id, 7), nullptr);
  EXPECT_EQ(cdsp_conf_start_audio_log(engine_, id, 7, 60), CDSP_ERR_NO_OBJECT);
  EXPECT_EQ(cdsp_conf_start_audio_log(engine_, 29, 0, 60), CDSP_ERR_NO_OBJECT);
  EXPECT_EQ(cdsp_conf_find_audio_log(engine_, 30, 0), nullptr);
  // The flags query has no error code: a conference that does not exist reads as 0, the same as a
  // stopped tap.
  EXPECT_EQ(cdsp_conf_audio_log_flags(engine_, -1, 0), 0u);
  Dump(id, 6, CDSP_ERR_NO_OBJECT);  // stopped

  // Running but empty: a measurement tap writes nothing, a packet tap its header alone.
  ASSERT_EQ(cdsp_conf_start_audio_log(engine_, id, 1, 60), CDSP_OK);
  EXPECT_TRUE(Dump(id, 1).empty());
  ASSERT_EQ(cdsp_conf_start_audio_log(engine_, id, 5, 60), CDSP_OK);
  EXPECT_EQ(Dump(id, 5), (std::vector<uint8_t>{'r', 'e', 'c', 3, 5, 0, 15, 1, 0, 0, 0}));
}

// 60 s of the played-block tap keeps the newest 3000 blocks of six words; the dumps read back
// with the tap's channels, width and rate.
TEST_F(ConferenceTaps, MeasurementTapsDumpAsWaveFiles) {
  ProducedLog log;
  int32_t a = -1, b = -1;
  ASSERT_EQ(Open(&a, 15, 24000, 5, 0, &log), CDSP_OK);
  ASSERT_EQ(Open(&b, 15, 24000, 5), CDSP_OK);
  ASSERT_EQ(cdsp_conf_start_audio_log(engine_, b, 1, 60), CDSP_OK);
  ASSERT_EQ(cdsp_conf_start_audio_log(engine_, a, 6, 60), CDSP_OK);
  ASSERT_EQ(cdsp_conf_start_audio_log(engine_, b, 0, 60), CDSP_OK);
  TestBlock block;
  std::fill(block.values.begin(), block.values.end(), 0.02f);
  // 3100 blocks of 20 ms are 62 s, so the 60 s tap has to drop its oldest 100 and keep 60 * 50 =
  // 3000. Packets flow in the first ten blocks only, which is why the two packet-related taps are
  // expected to hold ten rows each.
  for (uint32_t n = 0; n < 3100; ++n) {
    if (n < 10) {
      ASSERT_EQ(Uplink(a, block.Get(2), 3, n == 0), CDSP_OK);
      // The newest entry of the log is the packet the Uplink call just above produced, so the
      // order of these two calls matters.
      ASSERT_EQ(Push(b, log.packets.back().bytes), CDSP_OK);
    }
    cdsp_render_conferences(engine_, nullptr, nullptr, cdsp_time{clock_.now_us});
    // The clock moves after the push and the render, so block n runs at n * 20000 microseconds.
    clock_.now_us += 20000;
  }
  Dump(b, 1);
  WavShape shape = ReadShape();
  EXPECT_EQ(shape.channels, 6);
  EXPECT_EQ(shape.subformat, SF_FORMAT_PCM_32);
  EXPECT_EQ(shape.rate, 50);
  EXPECT_EQ(shape.frames, 3000);

  std::vector<std::vector<int32_t>> frames;
  Dump(a, 6);
  shape = ReadShape(&frames);
  EXPECT_EQ(shape.channels, 5);
  EXPECT_EQ(shape.subformat, SF_FORMAT_PCM_32);
  EXPECT_EQ(shape.rate, 50);
  ASSERT_EQ(frames.size(), 10u);
  for (int32_t n = 0; n < 10; ++n) EXPECT_EQ(frames[size_t(n)][1], n);  // the sequence numbers sent

  // ReadShape appends, so the rows of the previous tap have to go first.
  frames.clear();
  Dump(b, 0);
  shape = ReadShape(&frames);
  EXPECT_EQ(shape.channels, 5);
  ASSERT_EQ(frames.size(), 10u);
  for (int32_t n = 0; n < 10; ++n) {
    // Push was given no arrival time, so the stamp expected is the test clock's: packet 9 reads
    // 180000.
    EXPECT_EQ(frames[size_t(n)][0], n * 20000);  // stamped on arrival
    EXPECT_EQ(frames[size_t(n)][1], n);
    EXPECT_EQ(frames[size_t(n)][4], int32_t(log.packets[size_t(n)].bytes.size()));
  }
}

// The packet tap records each received packet; the recording reader gets them back in order.
TEST_F(ConferenceTaps, ReceivedPacketsReadBackFromTheRecording) {
  ProducedLog log;
  int32_t a = -1, b = -1;
  ASSERT_EQ(Open(&a, 15, 24000, 5, 0, &log), CDSP_OK);
  ASSERT_EQ(Open(&b, 15, 24000, 5), CDSP_OK);
  ASSERT_EQ(cdsp_conf_start_audio_log(engine_, b, 5, 60), CDSP_OK);
  TestBlock block;
  std::fill(block.values.begin(), block.values.end(), 0.02f);
  for (uint32_t n = 0; n < 5; ++n) {
    ASSERT_EQ(Uplink(a, block.Get(2), 3, n == 0), CDSP_OK);
    // The clock stands still in this test; the times 1000 to 1004 come from the arrival argument
    // and are looked for again in the record headers.
    ASSERT_EQ(Push(b, log.packets.back().bytes, 1000 + n), CDSP_OK);
  }
  {
    // A length whose sum with the record header wraps in 32 bits is not recorded.
    cdsp_pool_hold<cdsp_conf*> conf(engine_->conferences, b);
    // The hold lasts to the end of this inner block, so it is given back before the dump.
    ASSERT_TRUE(conf);
    const uint8_t tiny[4] = {};
    // Adding 3 to 0xFFFFFFFD already wraps to 0 in 32 bits, so a sum with the header would look
    // small enough to fit. Only four bytes stand behind the claimed length, so the packet must be
    // turned away before any copy.
    const cdsp_packet huge{nullptr, 0xFFFFFFFDu, 2000, 1, 0, 0, 0};
    cdsp_conf_tap_received(*conf.get(), &huge, tiny, 0, 0, 1);
  }
  const std::vector<uint8_t> bytes = Dump(b, 5);
  cdsp_stream stream;
  ASSERT_NE(cdsp_stream_open_file(&stream, path_.c_str(), "rb"), nullptr);
  int codec = 0;
  uint32_t value = 0;
  ASSERT_EQ(rec_header_read(&stream, &codec, &value), 0);
  EXPECT_EQ(codec, 15);
  EXPECT_EQ(value, 1u);
  for (uint32_t n = 0; n < 5; ++n) {
    packet_record_header header{};
    ASSERT_EQ(packet_record_header_read(&stream, &header), 0);
    EXPECT_EQ(header.time, 1000 + n);
    // Fatal on a mismatch, because this length sizes the buffer and the read below, and a wrong
    // one would put every later record out of step.
    ASSERT_EQ(header.length, log.packets[n].bytes.size());
    std::vector<uint8_t> payload(header.length);
    ASSERT_EQ(cdsp_stream_read(payload.data(), 1, header.length, &stream), header.length);
    EXPECT_EQ(payload, log.packets[n].bytes);
  }
  packet_record_header end{};
  // No sixth record may follow, which also shows that the oversized packet left nothing behind.
  EXPECT_NE(packet_record_header_read(&stream, &end), 0);
  cdsp_stream_close(&stream);
}

// A standard-codec conference's audio taps hold its own rate's samples.
TEST_F(ConferenceTaps, StandardCodecAudioTapsRunAtTheCodecRate) {
  ProducedLog log;
  int32_t a = -1, b = -1;
  ASSERT_EQ(Open(&a, 6, 64000, 1, 1, &log), CDSP_OK);
  ASSERT_EQ(Open(&b, 6, 64000, 1, 1), CDSP_OK);
  ASSERT_EQ(cdsp_conf_start_audio_log(engine_, a, 4, 10), CDSP_OK);
  ASSERT_EQ(cdsp_conf_start_audio_log(engine_, b, 2, 10), CDSP_OK);
  ASSERT_EQ(cdsp_conf_start_audio_log(engine_, b, 3, 10), CDSP_OK);
  TestBlock block;
  for (uint32_t n = 0; n < 20; ++n) {
    ASSERT_EQ(Uplink(a, block.Get(0), 0), CDSP_OK);
    // The time stamp advances by 160 a packet, the samples of 20 ms at 8000 Hz, although the
    // blocks fed to Uplink have 640 samples at 32000 Hz.
    ASSERT_EQ(Push(b, log.packets.back().bytes, 0, n, n * 160), CDSP_OK);
    cdsp_render_conferences(engine_, nullptr, nullptr, cdsp_time{clock_.now_us});
    clock_.now_us += 20000;
  }
  for (auto [id, tap] : {std::pair{a, 4u}, std::pair{b, 2u}, std::pair{b, 3u}}) {
    Dump(id, tap);
    const WavShape shape = ReadShape();
    EXPECT_EQ(shape.channels, 1) << tap;
    EXPECT_EQ(shape.subformat, SF_FORMAT_PCM_16) << tap;
    EXPECT_EQ(shape.rate, 8000) << tap;
    // Needed beside the next check, since an empty file would also pass as a multiple of 160.
    EXPECT_GT(shape.frames, 0) << tap;
    EXPECT_EQ(shape.frames % 160, 0) << tap;
  }
}

// The lanes' tables: their tap ids, and the statistics files.
TEST_F(ConferenceTaps, LaneTablesAndStatisticsFiles) {
  cdsp_tap_table* input = nullptr;
  cdsp_tap_table* output = nullptr;
  // These tables are created directly, without a lane in the engine, so the test destroys them
  // itself.
  ASSERT_EQ(cdsp_input_lane_tap_table_create(&input, 3, 1, 32000, 640), CDSP_OK);
  ASSERT_EQ(cdsp_output_lane_tap_table_create(&output, 2, 32000, 640), CDSP_OK);
  EXPECT_EQ(cdsp_tap_start(input, CDSP_TAP_OWNER_INPUT_LANE, 5, 60), CDSP_ERR_NO_OBJECT);
  EXPECT_EQ(cdsp_tap_find(input, CDSP_TAP_OWNER_INPUT_LANE, 5), nullptr);
  EXPECT_STREQ(cdsp_tap_find(input, CDSP_TAP_OWNER_INPUT_LANE, 2), "output_timing.wav");
  EXPECT_EQ(cdsp_tap_start(output, CDSP_TAP_OWNER_OUTPUT_LANE, 1, 60), CDSP_ERR_NO_OBJECT);
  EXPECT_EQ(cdsp_tap_start(output, CDSP_TAP_OWNER_OUTPUT_LANE, 0, 60), CDSP_OK);
  EXPECT_EQ(cdsp_tap_flags(output, CDSP_TAP_OWNER_OUTPUT_LANE, 0), 2u);
  EXPECT_EQ(cdsp_tap_group_create(output, 0, nullptr, 0), CDSP_ERR_NO_OBJECT);
  cdsp_tap_table_destroy(&input);
  cdsp_tap_table_destroy(&output);

  EXPECT_STREQ(cdsp_stats_file_name(0), "input_stats.bin");
  EXPECT_STREQ(cdsp_stats_file_name(2), "conf_stats.bin");
  EXPECT_EQ(cdsp_stats_file_name(3), nullptr);
  cdsp_stream stream;
  ASSERT_NE(cdsp_stream_open_memory(&stream, "wb"), nullptr);
  // Kind 2 has a file name above, yet writing it is refused just like kind 1.
  EXPECT_EQ(cdsp_write_lane_stats(engine_, 1, 0, &stream), CDSP_ERR_UNSUPPORTED);
  EXPECT_EQ(cdsp_write_lane_stats(engine_, 2, 0, &stream), CDSP_ERR_UNSUPPORTED);
  EXPECT_EQ(cdsp_write_lane_stats(engine_, 0, 10, &stream), CDSP_ERR_RANGE);
  // Index 0 is within range, unlike 10, but no input lane was opened.
  EXPECT_EQ(cdsp_write_lane_stats(engine_, 0, 0, &stream), CDSP_ERR_NO_OBJECT);
  // The same call that just reported a missing lane must now report that statistics are off, so
  // the switch has to be tested before the lane is looked up.
  engine_->config.stats_enabled = 0;
  EXPECT_EQ(cdsp_write_lane_stats(engine_, 0, 0, &stream), CDSP_ERR_STATS_OFF);
  cdsp_stream_close(&stream);
}

}  // namespace
