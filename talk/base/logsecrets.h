// Secrets a page or a server hands the plug-in may reach a log line inside any text: an XML
// attribute or element, JSON, a query string, an Authorization header. Every line is passed
// through MaskLogSecrets before it is written: the key stays, a non-empty value becomes "***"
// and an empty one stays empty, so a reader still sees which secret was given and whether it was.
#pragma once

#include <string>
#include <string_view>

namespace talk_base {

std::string MaskLogSecrets(std::string_view text);

}  // namespace talk_base
