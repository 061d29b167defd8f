// The lenient base64 decoder in its plain form, without the quick path
// that reads clean text straight from the input: the alphabet and "=" kept,
// the whole groups decoded strictly, else all "=" dropped and the rest
// decoded without padding, else the text before the first "=" decoded so,
// else nothing. Tests and the fuzz target hold the quick path to it.
#pragma once

#include <string>
#include <string_view>

#include "base/base64.h"
#include "mail/mime/transfer_encoding.h"

namespace qdx::test {

inline std::string reference_decode_base64_lenient(std::string_view text) {
  using mail::mime::base64_char_value;
  std::string kept;
  for (char c : text)
    if (base64_char_value(c) >= 0) kept.push_back(c);
  std::string_view whole = std::string_view(kept).substr(0, kept.size() / 4 * 4);
  if (auto bytes = base64_decode(whole, Base64Padding::Required)) return std::move(*bytes);
  std::string bare;
  for (char c : kept)
    if (c != '=') bare.push_back(c);
  if (auto bytes = base64_decode(bare, Base64Padding::Optional)) return std::move(*bytes);
  std::string_view head = std::string_view(kept).substr(0, kept.find('='));
  if (auto bytes = base64_decode(head, Base64Padding::Optional)) return std::move(*bytes);
  return {};
}

}  // namespace qdx::test
