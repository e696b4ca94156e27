// Codec framework of the media stack: codec descriptions and parameters, the factory
// interface and the endpoint's codec manager that negotiates by "name/clock/channels".
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pjmedia/errno.h"
#include "pjmedia/types.h"

struct pjmedia_codec_info {
  int type = 1;  // audio
  unsigned pt = 0;
  std::string encoding_name;
  unsigned clock_rate = 0;
  unsigned channel_cnt = 1;
};

struct pjmedia_codec_fmtp {
  std::vector<std::pair<std::string, std::string>> param;
};

struct pjmedia_codec_param {
  struct {
    unsigned clock_rate = 0;
    unsigned channel_cnt = 0;
    uint32_t avg_bps = 0;
    uint32_t max_bps = 0;
    unsigned max_rx_frame_size = 0;
    uint16_t frm_ptime = 0;  // ms
    uint8_t pcm_bits_per_sample = 0;
    uint8_t pt = 0;
    uint32_t fmt_id = 0;
  } info;
  struct {
    uint8_t frm_per_pkt = 0;
    bool vad = false;
    bool cng = false;
    bool penh = false;  // packet loss concealment
    bool plc = false;
    pjmedia_codec_fmtp enc_fmtp;
    pjmedia_codec_fmtp dec_fmtp;
  } setting;
};

class pjmedia_codec {
 public:
  virtual ~pjmedia_codec() = default;
  virtual pj_status_t open(const pjmedia_codec_param& param) = 0;
  virtual pj_status_t close() = 0;
  virtual pj_status_t modify(const pjmedia_codec_param& param) = 0;
  // Splits a received payload into frames (offset, length pairs).
  virtual pj_status_t parse(const uint8_t* pkt, size_t size,
                            std::vector<std::pair<size_t, size_t>>* frames) = 0;
  virtual pj_status_t encode(const uint8_t* in, size_t size, std::vector<uint8_t>* out) = 0;
  virtual pj_status_t decode(const uint8_t* in, size_t size, std::vector<uint8_t>* out) = 0;
  // Bytes of one encoded frame, known once open.
  virtual unsigned frame_size() const = 0;
};

class pjmedia_codec_factory {
 public:
  virtual ~pjmedia_codec_factory() = default;
  virtual pj_status_t test_alloc(const pjmedia_codec_info& info) = 0;
  virtual pj_status_t default_attr(const pjmedia_codec_info& info, pjmedia_codec_param* attr) = 0;
  virtual std::vector<pjmedia_codec_info> enum_info() = 0;
  virtual pj_status_t alloc_codec(const pjmedia_codec_info& info, std::unique_ptr<pjmedia_codec>* codec) = 0;
};

class pjmedia_codec_mgr {
 public:
  pj_status_t register_factory(pjmedia_codec_factory* factory);
  pj_status_t unregister_factory(pjmedia_codec_factory* factory);
  // Codec ids "name/clock rate/channels" of every registered codec of a priority above 0,
  // highest priority first, factory order among equals.
  std::vector<std::string> enum_codecs();
  // Sets the priority (0-255; 0 leaves the codec out of enum_codecs) of every codec whose id
  // starts with `id` as find_codec matches it; PJ_ENOTFOUND when none does. A codec keeps
  // the priority through later registrations; the default is kDefaultPriority.
  pj_status_t set_codec_priority(const std::string& id, std::uint8_t priority);
  static constexpr std::uint8_t kDefaultPriority = 128;
  // Finds a codec by id prefix ("opus", "opus/48000", "opus/48000/2"; case-insensitive).
  pj_status_t find_codec(const std::string& id, pjmedia_codec_info* info);
  pj_status_t get_default_param(const pjmedia_codec_info& info, pjmedia_codec_param* param);
  pj_status_t alloc_codec(const pjmedia_codec_info& info, std::unique_ptr<pjmedia_codec>* codec);

 private:
  std::uint8_t priorityOf(const std::string& id) const;
  std::mutex mutex_;  // guards factories_ and priorities_
  std::vector<pjmedia_codec_factory*> factories_;
  std::vector<std::pair<std::string, std::uint8_t>> priorities_;  // lower-case id prefix, priority
};

std::string pjmedia_codec_info_to_id(const pjmedia_codec_info& info);

// Media endpoint (pjmedia/endpoint.h): owns the codec manager the stack's streams negotiate with.
struct pjmedia_endpt;
pjmedia_codec_mgr* pjmedia_endpt_get_codec_mgr(pjmedia_endpt* endpt);
