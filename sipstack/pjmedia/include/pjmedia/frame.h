// Media frame record, optionally carrying a reference-counted video image.
#pragma once
#include <cstddef>
#include <cstdint>

enum pjmedia_frame_type : int {
  PJMEDIA_FRAME_TYPE_NONE = 0,
  PJMEDIA_FRAME_TYPE_AUDIO = 1,
  PJMEDIA_FRAME_TYPE_EXTENDED = 2,
  PJMEDIA_FRAME_TYPE_VIDEO = 3,
};

// Image object shared between producer and consumers; the last Release frees it.
class RefCountedVideoImage {
 public:
  virtual ~RefCountedVideoImage() = default;
  virtual int AddRef() = 0;   // answers the new count
  virtual int Release() = 0;  // answers the references left
};

struct pjmedia_frame {
  pjmedia_frame_type type = PJMEDIA_FRAME_TYPE_NONE;
  void* buf = nullptr;
  size_t size = 0;
  uint64_t timestamp = 0;
  uint32_t bit_info = 0;
  RefCountedVideoImage* image = nullptr;  // none for a plain buffer
};

// Take and drop a reference on the frame's image; answer the new count (-1 without image).
int ref_frame_add_ref(pjmedia_frame* frame);
int ref_frame_dec_ref(pjmedia_frame* frame);
