// Base64 texts (RFC 4648) through OpenSSL's codec: the standard alphabet
// with padding, and the URL-safe alphabet without padding for tokens that
// travel inside JSON or command lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnik {

std::string Base64Encode(std::string_view bytes);
// Nothing for a text that is not padded standard Base64.
std::optional<std::string> Base64Decode(std::string_view text);

// "-" for "+", "_" for "/", no trailing "=".
std::string Base64UrlEncode(std::string_view bytes);
// Accepts the URL-safe alphabet with or without padding; nothing otherwise.
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace tarnik
