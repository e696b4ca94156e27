// Configuration XML as it may be logged: the values of attributes whose name speaks of a
// secret (password, credential, secret, token) are replaced by "***".
#pragma once

#include <string>
#include <string_view>

std::string maskXmlSecrets(std::string_view xml);
