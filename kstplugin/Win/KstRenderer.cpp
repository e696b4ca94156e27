/*
 * Supplies the fallback behaviour for tiles without a platform renderer: the operations log a
 * warning and, where a result is due, report 0 or false. They change no member, so stream and
 * widget settings stay as they were.
 */
#include "KstRenderer.h"

#include "talk/base/logging.h"

namespace {
constexpr char kNotSetUp[] = "Renderer is not setup for current platform";
}  // namespace

// The script object and the presenter widget are not owned, so neither is deleted here.
KstRenderer::~KstRenderer() = default;

int KstRenderer::onFrameSizeChanged(int, int, int, int) {
  LOG(LS_WARNING) << kNotSetUp;
  return 0;
}

int KstRenderer::renderFrame(webrtc::BASEVideoFrame*) {
  LOG(LS_WARNING) << kNotSetUp;
  return 0;
}

bool KstRenderer::setUpLayer(FB::PluginWindow*, int) {
  LOG(LS_WARNING) << kNotSetUp;
  return false;
}

void KstRenderer::setCursorPosition(int, int) {
  LOG(LS_WARNING) << kNotSetUp;
}

void KstRenderer::enableCursorOverlay(bool) {
  LOG(LS_WARNING) << kNotSetUp;
}

void KstRenderer::EnableRenderStream(int, const std::string&) {
  LOG(LS_WARNING) << kNotSetUp;
}

void KstRenderer::DisableRenderStream() {
  LOG(LS_WARNING) << kNotSetUp;
}

void KstRenderer::setStreamDisplayInRenderer(int, int) {
  LOG(LS_WARNING) << kNotSetUp;
}

void KstRenderer::setPipMode(bool, float) {
  LOG(LS_WARNING) << kNotSetUp;
}

void KstRenderer::setCursorType(int) {
  // The method name sets this warning apart from the otherwise identical ones.
  LOG(LS_WARNING) << "KstRenderer::setCursorType" << " " << kNotSetUp;
}

int KstRenderer::getCursorType() {
  LOG(LS_WARNING) << "KstRenderer::getCursorType" << " " << kNotSetUp;
  return 0;
}
