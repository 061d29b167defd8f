/*
 * Collects the signatures Evolution keeps in the user's configuration folder and turns them into
 * named HTML. list_mail_signatures pairs each file in "signatures" with the file of the same name
 * plus ".source" in "sources", which holds its settings. Plain text is escaped on the way, HTML
 * passes as it is. A signature that cannot be read is left out without an error.
 */
#include "desktop/import/signatures.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/ascii.h"
#include "base/unicode_text.h"
#include "desktop/files/app_paths.h"
#include "desktop/import/common.h"
#include "desktop/import/read_file.h"

namespace qdx::desktop::import {
namespace {

constexpr std::size_t kMaxSignatures = 50;
constexpr std::uint64_t kMaxSignatureBytes = 2'097'152;  // 2 MiB

std::optional<fs::path> config_dir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return fs::path(x);
  if (auto home = files::home_dir()) return *home / ".config";
  return std::nullopt;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text; replacing "&" by "&amp;" would otherwise find its
  // own "&" for ever. from must not be empty.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

SignatureSource parse_signature_source(std::string_view text) {
  SignatureSource out;
  for (std::string_view line : trimmed_lines(text)) {
    // Group headers and other keys fall through, and a later line wins over an earlier one. Just
    // the exact "Enabled=false" disables.
    if (line.starts_with("DisplayName=")) out.display_name = std::string(line.substr(12));
    else if (line.starts_with("MimeType=")) out.mime_type = to_ascii_lower(line.substr(9));
    else if (line.starts_with("Enabled=")) out.enabled = line != "Enabled=false";
  }
  return out;
}

std::string plain_signature_html(std::string_view content) {
  std::string s(content);
  // "&" goes first, or "a < b" would become "a &amp;lt; b" instead of "a &lt; b".
  replace_all(s, "&", "&amp;");
  replace_all(s, "<", "&lt;");
  replace_all(s, ">", "&gt;");
  // Trailing white space only: the end of the trimmed view marks it.
  std::string_view kept = trim_unicode_space(s);
  s.resize(kept.empty() ? 0 : static_cast<std::size_t>(kept.data() + kept.size() - s.data()));
  replace_all(s, "\n", "<br>");
  return "<div>" + s + "</div>";
}

std::vector<MailSignature> list_mail_signatures() {
  std::vector<MailSignature> out;
  auto config = config_dir();
  if (!config) return out;
  const fs::path sig_dir = *config / "evolution" / "signatures";
  const fs::path src_dir = *config / "evolution" / "sources";
  std::vector<std::string> names;
  bool listed = list_folder(sig_dir, [&](const DirEntry& e) {
    struct stat st;
    // stat follows links, so a linked signature file counts; the entry's own kind would be Other.
    if (::stat((sig_dir / e.name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(e.name);
    return true;
  }, false);
  if (!listed) return out;
  std::sort(names.begin(), names.end());
  // The cap comes after the sort, so the choice does not depend on the order of the listing.
  // Disabled and empty signatures still use up a place.
  if (names.size() > kMaxSignatures) names.resize(kMaxSignatures);
  for (const std::string& file : names) {
    const std::string id = utf8_lossy(file);
    auto bytes = read_file_bounded(sig_dir / file, kMaxSignatureBytes);
    if (!bytes) continue;
    const std::string content = utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    SignatureSource settings;
    // Without a readable settings file the defaults hold: enabled, plain text, named after the
    // file.
    if (auto text = read_utf8_text(src_dir / (id + ".source"))) settings = parse_signature_source(*text);
    if (!settings.enabled || trim_unicode_space(content).empty()) continue;
    std::string html = settings.mime_type == "text/html" ? content : plain_signature_html(content);
    out.push_back({settings.display_name.empty() ? id : settings.display_name, std::move(html)});
  }
  return out;
}

OrderedJson signatures_json(const std::vector<MailSignature>& signatures) {
  OrderedJson out = OrderedJson::array();
  for (const MailSignature& s : signatures) out.push_back({{"name", s.name}, {"html", s.html}});
  return out;
}

}  // namespace qdx::desktop::import
