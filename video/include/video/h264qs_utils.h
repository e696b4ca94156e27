// What the two H.264 codecs share: the hardware test, the status texts, the free-surface
// search, the VP8 fall-back request, the video-memory frame allocator and the video
// processing that uploads I420 camera frames into NV12 surfaces.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "pjmedia/event.h"
#include "video/mfx_session.h"

// A hardware codec asks the media stack to move its stream to VP8; values: VP8's format id, side.
constexpr pjmedia_event_type PJMEDIA_EVENT_HW_CODEC_FALLBACK = PJMEDIA_FOURCC('D', 'H', 'W', 'C');
constexpr int kFallbackEncoder = 1;
constexpr int kFallbackDecoder = 2;
// The system's own status for "no free surface".
constexpr int kNoFreeSurface = -99;

void requestVp8Fallback(const void* codec, int side);
int findFreeSurface(const mfxFrameSurface1* surfaces, int count);
void mfxStatusText(const char* tag, int status, int line);
// Opens a hardware session as the encoder would and checks its API version (1.3 or later).
bool checkQuickSyncSupport();
// The version rule alone.
bool mfxVersionSupported(const mfxVersion& v);

// Video-memory frames for one codec. The session hands it to the Media SDK as its frame
// allocator; the device is the adapter's render node.
class h264qsvideomem {
 public:
  h264qsvideomem();
  ~h264qsvideomem();
  h264qsvideomem(const h264qsvideomem&) = delete;
  h264qsvideomem& operator=(const h264qsvideomem&) = delete;

  mfxStatus attach(MfxSession& session);
  mfxStatus createDevice();
  void releaseDevice();
  mfxFrameAllocator* allocator() { return &record_; }

  mfxStatus alloc(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response);
  mfxStatus lock(mfxMemId mid, mfxFrameData* data);
  mfxStatus unlock(mfxMemId mid, mfxFrameData* data);
  mfxStatus getHdl(mfxMemId mid, mfxHDL* handle);
  mfxStatus free(mfxFrameAllocResponse* response);
  // Frames still held (tests check nothing leaks).
  size_t liveFrames() const { return frames_.size(); }

 private:
  struct Frame {
    mfxU32 fourcc;
    mfxU16 width, height, pitch;
    std::vector<uint8_t> bytes;
  };
  using RequestKey = std::tuple<mfxU32, mfxU16, mfxU16, mfxU16>;  // fourcc, width, height, type

  mfxFrameAllocator record_{};
  std::string tag_;
  int deviceFd_ = -1;
  int adapter_ = 0;
  bool deviceReady_ = false;
  std::map<mfxMemId, std::unique_ptr<Frame>> frames_;
  std::map<RequestKey, mfxFrameAllocResponse> decoderResponses_;
  std::map<mfxMemId*, int> responseCounts_;
};

// I420 camera frames into NV12 encoder surfaces, with scaling, through the session.
class h264qsvpp {
 public:
  h264qsvpp();
  ~h264qsvpp();
  // 4 (partial acceleration) still leaves it usable.
  mfxStatus init(MfxSession* session, h264qsvideomem* allocator, int srcWidth, int srcHeight, int dstWidth,
                 int dstHeight);
  mfxStatus allocSurfaces();
  mfxStatus processFrame(const uint8_t* const planes[3], const int strides[3], mfxFrameSurface1* out);
  void release();
  mfxU16 suggestedOutput() const { return suggestedOutput_; }
  const mfxFrameInfo& outputInfo() const { return params_.vpp.Out; }
  bool ready() const { return ready_; }
  std::vector<mfxFrameSurface1>& surfaces() { return surfaces_; }

 private:
  std::string tag_;
  MfxSession* session_ = nullptr;
  h264qsvideomem* allocator_ = nullptr;
  mfxVideoParam params_{};
  mfxExtVPPDoNotUse doNotUse_{};
  mfxU32 algorithms_[4] = {};
  mfxExtBuffer* extBuffers_[1] = {};
  std::vector<mfxFrameSurface1> surfaces_;
  mfxFrameAllocResponse response_{};
  bool haveResponse_ = false;
  mfxU16 suggestedOutput_ = 0;
  bool ready_ = false;
};

// The encoder's parameter defaults (1280x720, 30/1, 360 kbit/s, video conferencing rate
// control from API 1.13, else VBR), with one coding-option buffer attached.
struct H264EncoderParams {
  mfxVideoParam video{};
  mfxExtCodingOption codingOption{};
  mfxExtBuffer* extBuffers[1] = {};
  void setDefaults(bool highProfile, const mfxVersion& api);
};
