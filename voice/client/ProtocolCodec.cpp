/*
 * Chooses the engine's codec id with two nested switches. The codec counts only under protocol
 * 255, where G722 gives 7; under 0 or 3 to 6 even an unknown codec passes unnoticed.
 */
#include "voice/client/ProtocolCodec.h"

#include "voice/client/OVCL_Codec.h"

namespace OVCL {

int32_t protocolIdConvert(int32_t protocol, uint32_t codec, Filum::Util::LogFrontend* log) {
  switch (protocol) {
    case 0:
    case 3:
    case 4:
      return 15;
    case 5:
    case 6:
      return 16;
    case 255:
      switch (codec) {
        case OVCL_CODEC_G711A: return 5;
        case OVCL_CODEC_G711U: return 6;
        case OVCL_CODEC_G722: return 7;
        case OVCL_CODEC_ILBC: return 12;
        default:
          if (log != nullptr) log->LogDebug("protocolIdConvert(): incorrect codec %u", codec);
          return 0;
      }
    default:
      // Printed as unsigned, so protocol -1 appears as 4294967295.
      if (log != nullptr) log->LogDebug("protocolIdConvert(): incorrect clientProtocolId %u", static_cast<uint32_t>(protocol));
      return 0;
  }
}

}  // namespace OVCL
