// The SIP parse ratio (ours / libre) measured outside any benchmark library: this program
// links only the built static stack libraries and libre's static library, and times the same
// loops as sip_parse_bench. Arguments (such as the bench runner's output flags) are ignored.
#include "parse_ratio.h"

int main() {
  sip_parse_ratio::printRatios(sip_parse_ratio::loadCorpus(KST_SIP_CORPUS),
                               "SIP parse time, ours / libre, static libraries only");
  return 0;
}
