// Fuzzes the prefs.js signature-line match. The first line of the input is
// the file asked for, the rest the settings text. The quoted form must undo
// to the file; a line holding a sig_file key with that form always matches,
// and a match always has such a line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/import/thunderbird.h"
#include "fuzz_target.h"

namespace prefs_signature_target {

namespace {

std::string unquote(std::string_view q) {
  std::string out;
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] == '\\') ++i;
    out += q[i];
  }
  return out;
}

}  // namespace

QDX_FUZZ_TARGET(prefs_signature) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  std::string_view file = in.substr(0, nl);
  std::string_view prefs = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  using namespace qdx::desktop::import;
  const std::string q = prefs_quoted(file);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"' || unquote(q) != file) std::abort();
  bool named = prefs_names_signature(prefs, file);
  if (named && prefs.find(".sig_file\"") == std::string_view::npos) std::abort();
  if (named && prefs.find(q) == std::string_view::npos) std::abort();
  std::string with_line = std::string(prefs) + "\nuser_pref(\"mail.identity.id9.sig_file\", " + q + ");";
  if (!prefs_names_signature(with_line, file)) std::abort();
  return 0;
}

}  // namespace prefs_signature_target
