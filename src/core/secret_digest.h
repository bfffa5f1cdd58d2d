// Digests of secrets that must never be stored in the clear.
#pragma once

#include <string>
#include <string_view>

namespace core {

// The SHA-256 digest of `secret` as 64 lower-case hex characters.
std::string SecretDigest(std::string_view secret);

}  // namespace core
