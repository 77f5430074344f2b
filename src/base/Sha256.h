// SHA-256 of a byte string, as lowercase hex: the digest by which a resend
// is known to carry the same command file.
#pragma once

#include <string>

namespace zkr {

std::string Sha256Hex(const std::string& data);

}  // namespace zkr
