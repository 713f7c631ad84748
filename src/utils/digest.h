// SHA-256 (FIPS 180-4) of a text, in lower-case hexadecimal: the digest by
// which a configuration is told apart from another. Pure: no state, no
// system calls.
#pragma once

#include <string>
#include <string_view>

namespace kelvora::utils {

// The 64 hexadecimal digits of the SHA-256 of `data`.
std::string SHA256Hex(std::string_view data);

}  // namespace kelvora::utils
