// Errors a script object raises into the page: the page sees the message as an exception.
#pragma once

#include <stdexcept>
#include <string>

namespace FB {

struct script_error : std::runtime_error {
  explicit script_error(const std::string& message) : std::runtime_error(message) {}
};

// A call whose arguments do not fit the member's signature.
struct invalid_arguments : script_error {
  explicit invalid_arguments(const std::string& message) : script_error(message) {}
};

// A member name the object does not have.
struct invalid_member : script_error {
  explicit invalid_member(const std::string& name) : script_error("Invalid member: " + name) {}
};

// A page object that can no longer be used (its page or instance is gone).
struct object_invalidated : script_error {
  object_invalidated() : script_error("Object is no longer valid") {}
};

}  // namespace FB
