// Everything the library can describe in its state text writes indented lines through this.
#pragma once

#include <ostream>
#include <string>

namespace OVConferenceClient {

class Dumpable {
 public:
  virtual ~Dumpable() = default;
  // Lines begin with the prefix; nested objects get prefix + indent.
  virtual std::ostream& Dump(std::ostream& out, const std::string& prefix, const std::string& indent) const = 0;
};

}  // namespace OVConferenceClient
