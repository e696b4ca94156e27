// The screen rendered without the plug-in's own windows (its window filter list), handed back
// as one BGRA picture of the source rectangle. One object per process.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/capture/ComposeService.h"

namespace kst::appcapture {

namespace pc = platform::capture;

// The copy of the last rendered image: width x height x 4 bytes, rows without padding.
struct MagnifierImage {
  std::vector<std::uint8_t> buffer;
  int width = 0, height = 0;
  bool valid = false;
};

// Copies a render into the image: 32-bit formats as they are (row by row when the stride has
// padding), 565 expanded to blue, green, red, 0; any other format clears valid. Answers valid.
bool copyRenderedImage(MagnifierImage* image, const pc::ComposedImage& render);

class KSTMagnificationManager {
 public:
  // The process's one object, created on first use over the given service (the display's when
  // none is given).
  static KSTMagnificationManager* get(std::unique_ptr<pc::ComposeService> service = nullptr);
  static void destroy();

  int intialize(platform::HWND host, const platform::RECT& source, bool showCursor);
  void setWindowFilterList(const platform::HWND* windows, int count);
  int getCapturedRGBAFrame(const std::uint8_t** buffer);
  int getCapturedRGBAFrame(const platform::RECT& source, const std::uint8_t** buffer, int* width,
                           int* height);
  void close();

  std::size_t filterCount() const { return filterList.size(); }

 private:
  explicit KSTMagnificationManager(std::unique_ptr<pc::ComposeService> service)
      : service_(std::move(service)) {}
  int renderSource();

  std::unique_ptr<pc::ComposeService> service_;
  MagnifierImage image;
  platform::RECT sourceRect;
  std::vector<platform::HWND> filterList;
  std::vector<platform::HWND> appliedFilter;  // what the compose leaves out
  int lastWidth = 0, lastHeight = 0;
  bool controlCreated = false;
  bool showsCursor = false;
};

}  // namespace kst::appcapture
