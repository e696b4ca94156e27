// Brings the inner library's state dump (for one engine client, or for the library as a whole)
// into a dump of the conference core; the entry "spdumps" goes to the service-provider text.
#pragma once

#include <string>

#include "voice/client/OVCL_Types.h"
#include "voice/client/StateDumpContent.h"

namespace OVConferenceClient {

struct InnerDumpSource {
  OVCL_Result (*create)(OVCL_Handle handle, OVCL_StateDump** out);
  OVCL_Result (*release)(OVCL_StateDump* list);
};

// The inner library's own functions.
InnerDumpSource RealInnerDumpSource();

// Throws OVC::Exception "Can not create OVCL dump." or "Invalid OVCL Dump file type."; entries
// added before a bad one stay, and the inner list is freed on every path.
void ImportInnerStateDump(OVCL_Handle handle, OVCL::StateDumpContent& content, std::string& serviceProvider,
                          const InnerDumpSource& source = RealInnerDumpSource());

}  // namespace OVConferenceClient
