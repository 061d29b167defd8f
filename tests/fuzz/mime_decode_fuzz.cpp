// Fuzzes the decoders of received mail: parameter values (RFC 2231
// continuations, RFC 2047 words), charsets and the preview text. Whatever
// the input, they must not crash and must give valid UTF-8; the preview
// must also keep its shape (at most 200 characters, single blanks, no
// white space at the ends). The lenient base64 decoder must give what its
// plain form (the test support's reference) gives.
//
// Input: one mode byte, then a label up to the first NUL, then the body.
// Mode bits 0-4 pick a known label (past the list: the input's own one),
// bit 5 is the HTML flag of the preview, bits 6-7 its transfer encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode_text.h"
#include "mail/mime/charset.h"
#include "mail/mime/parameters.h"
#include "mail/mime/preview.h"
#include "mail/mime/transfer_encoding.h"
#include "tests/support/lenient_base64_reference.h"
#include "fuzz_check.h"
#include "fuzz_target.h"

namespace mime_decode_target {

using namespace qdx;
using namespace qdx::mail;

namespace {

constexpr std::string_view kLabels[] = {
    "utf-8",      "windows-1252", "iso-8859-2",  "koi8-u",      "macintosh", "windows-874", "gb18030",
    "gbk",        "big5",         "euc-jp",      "iso-2022-jp", "shift_jis", "euc-kr",      "iso-2022-kr",
    "utf-16be",   "utf-16le",     "x-user-defined", "x-unknown", "",
};
constexpr std::string_view kEncodings[] = {"7bit", "base64", "quoted-printable", "x-token"};

void check_utf8(std::string_view s) {
  if (!is_valid_utf8(s)) std::abort();
}

void check_preview(std::string_view s) {
  check_utf8(s);
  std::size_t chars = 0;
  bool last_space = true;  // no blank at the start
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = *decode_utf8(s, i);
    bool space = is_unicode_space(cp);
    if ((space && cp != ' ') || (space && last_space)) std::abort();
    last_space = space;
    ++chars;
  }
  if (chars > mime::kPreviewMaxChars || (chars > 0 && last_space)) std::abort();
}

// Lines "name<TAB>value"; a line without a tab is a name with an empty value.
imap::BodyParams params_of(std::string_view text) {
  imap::BodyParams params;
  while (!text.empty() && params.size() < 64) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      params.emplace_back(line, "");
    } else {
      params.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
  }
  return params;
}

}  // namespace

QDX_FUZZ_TARGET(mime_decode) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::uint8_t mode = static_cast<std::uint8_t>(in[0]);
  in.remove_prefix(1);
  std::size_t nul = in.find('\0');
  std::string_view own_label = nul == std::string_view::npos ? std::string_view() : in.substr(0, nul);
  std::string_view body = nul == std::string_view::npos ? in : in.substr(nul + 1);
  std::size_t pick = mode & 0x1F;
  std::string_view label = pick < std::size(kLabels) ? kLabels[pick] : own_label;

  check_utf8(mime::decode_charset(body, label));
  CHECK(mime::decode_base64_lenient(body) == test::reference_decode_base64_lenient(body));

  std::optional<imap::BodyParams> params = params_of(body);
  for (std::string_view name : {"filename", "name", "charset"}) {
    if (auto v = mime::decode_parameter_value(params, name)) check_utf8(*v);
  }

  mime::TextPartRef part{"1", std::string(kEncodings[mode >> 6]), std::string(label), (mode & 0x20) != 0};
  check_preview(mime::preview_text(body, part));
  return 0;
}

}  // namespace mime_decode_target
