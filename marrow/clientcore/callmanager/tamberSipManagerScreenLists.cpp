// Messages 86 and 88: the page's screen and application lists from the window picker, with
// PNG thumbnails of the wanted size.
#include <span>

#include "common/ThumbnailDataUri.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "platform/DeviceListNames.h"
#include "talk/base/logging.h"
#include "video/picker/WindowPicker.h"

namespace kst_loft {
namespace {

using ThumbnailSize = std::pair<std::int32_t, std::int32_t>;

// The picker's image as a data address, released either way; empty when there is none.
std::string dataUriOf(talk_base::WindowPicker& picker, std::uint8_t* image, int width, int height) {
  // Without an image there is nothing to convert and no buffer to release.
  if (!image) return {};
  // Reads four bytes per pixel, so width and height must be the size the image was requested at:
  // 160 by 90 means 57600 bytes. The factors are widened before multiplying, which keeps the
  // product out of int range limits.
  const std::string uri =
      windowThumbnailToDataUri(std::span<const std::uint8_t>(image, static_cast<std::size_t>(width) *
                                                                        static_cast<std::size_t>(height) * 4),
                               width, height);
  // The span only borrows the buffer, so it may be released only after the conversion.
  picker.FreeImageBuffer(image);
  return uri;
}

}  // namespace

// Fits the screen into the wanted box without distortion. A 1920 by 1080 screen (ratio 1.78) in a
// 200 by 200 box is limited by width and gives 200 by 112; in a 320 by 100 box it is limited by
// height and gives 177 by 100.
ThumbnailSize screenThumbnailSize(int screenWidth, int screenHeight, int wantedWidth, int wantedHeight) {
  // Also keeps the divisions below from meeting a zero; {0, 0} means no thumbnail.
  if (screenWidth <= 0 || screenHeight <= 0 || wantedWidth <= 0 || wantedHeight <= 0) return {0, 0};
  const double screenRatio = static_cast<double>(screenWidth) / screenHeight;
  const double wantedRatio = static_cast<double>(wantedWidth) / wantedHeight;
  // The screen's shape kept inside the wanted box.
  if (wantedRatio > screenRatio) return {static_cast<std::int32_t>(wantedHeight * screenRatio), wantedHeight};
  return {wantedWidth, static_cast<std::int32_t>(wantedWidth / screenRatio)};
}

// Posts a list in every case, empty without a picker, so the page's request is answered.
void tamberSipManager::enumerateScreens(const ThumbnailSize& wanted) {
  std::vector<ShareSourceInfo> screens;
  if (windowPicker_) {
    // A wanted size of zero or less asks for the entries without images.
    const bool thumbnails = wanted.first > 0 && wanted.second > 0;
    talk_base::DesktopDescriptionList desktops;
    windowPicker_->GetDesktopList(&desktops);
    for (const talk_base::DesktopDescription& desktop : desktops) {
      ShareSourceInfo screen;
      screen.index = desktop.index;
      screen.name = KST::screenShareDeviceName(desktop.index);
      screen.id = KST::screenShareDeviceId(desktop.index, 0);
      int width = 0, height = 0;
      if (thumbnails && windowPicker_->GetDesktopDimensions(desktop, &width, &height)) {
        const auto [w, h] = screenThumbnailSize(width, height, wanted.first, wanted.second);
        // Truncation can bring one side of a very long, narrow screen down to 0, and such a size
        // is not requested.
        if (w > 0 && h > 0)
          screen.thumbnail =
              dataUriOf(*windowPicker_, windowPicker_->GetDesktopThumbnail(desktop, w, h), w, h);
      }
      screens.push_back(std::move(screen));
    }
  } else {
    logSip(4, "No window picker to list the screens");
  }
  postResult(API_MSG_SCREEN_LIST,
             new talk_base::TypedMessageData<std::vector<ShareSourceInfo>>(std::move(screens)));
}

// Works like enumerateScreens, but with one entry per application and its windows nested inside.
void tamberSipManager::enumerateApplications(const ThumbnailSize& wanted) {
  std::vector<ShareSourceInfo> applications;
  if (windowPicker_) {
    const bool thumbnails = wanted.first > 0 && wanted.second > 0;
    talk_base::ApplicationDescriptionList listed;
    windowPicker_->GetWindowList(&listed);
    for (const talk_base::ApplicationDescription& app : listed) {
      ShareSourceInfo application;
      application.name = KST::screenShareDeviceName(0);
      // The process id goes into the id because selectShareSource later takes the number after the
      // last backslash as the process to share.
      application.id = KST::screenShareDeviceId(0, app.processId);
      application.application = app.name;
      application.filedescription = app.description;
      application.productname = app.productName;
      application.integritylevel = app.integrity;
      for (const talk_base::WindowDescription& window : app.windows) {
        application.windows.push_back({static_cast<std::uint32_t>(window.window), window.title,
                                       window.monitorIndex, window.slideShow != 0});
      }
      if (thumbnails) {
        // The icon is requested at exactly the wanted size, with no fitting to a shape, so the
        // same two numbers describe the buffer.
        application.thumbnail =
            dataUriOf(*windowPicker_, windowPicker_->GetWindowIcon(app, wanted.first, wanted.second),
                      wanted.first, wanted.second);
      }
      applications.push_back(std::move(application));
    }
  } else {
    logSip(4, "No window picker to list the applications");
  }
  postResult(API_MSG_APPLICATION_LIST,
             new talk_base::TypedMessageData<std::vector<ShareSourceInfo>>(std::move(applications)));
}

}  // namespace kst_loft
