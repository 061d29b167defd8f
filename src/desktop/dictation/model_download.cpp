/*
 * Fetches the speech model over HTTPS and puts it at the model path only if its SHA-256 digest
 * matches. download_model is the way in: it looks for the file, takes the process-wide lock, looks
 * again and hands over to fetch_and_place. That gets the small digest file first, then the model
 * into memory, compares the two and replaces the target as its last step. A failure before that
 * leaves the model path unwritten, so a later call starts anew.
 */
#include "desktop/dictation/model_download.h"

#include <glib.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/fd.h"
#include "base/glib_owner.h"
#include "platform/https_get.h"
#include "base/sys_error.h"
#include "base/unicode_text.h"
#include "config/deployment.h"
#include "desktop/files/app_paths.h"

namespace qdx::desktop::dictation {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnreachable = "Server nicht erreichbar";

// One download at a time: a second call waits, then finds the model there.
std::mutex g_download_mu;

// Goes through the parameters after the first ";" and returns the first charset value without its
// quotes: text/plain; charset="UTF-16" gives UTF-16. Empty when there is no such parameter.
std::string charset_of(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim_ascii_space(rest.substr(0, next));
    if (istarts_with_ascii(param, "charset=")) {
      std::string_view v = trim_ascii_space(param.substr(8));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    // next counts from the start of rest, which is semi + 1 in content_type, so the sum is a
    // position in content_type again; npos is passed on and ends the loop.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return {};
}

// The body as UTF-8: converted from its charset where GLib knows it, else
// taken as it is (a digest is ASCII in every charset that is not UTF-16/32).
std::string body_text(std::string_view body, std::string_view content_type) {
  const std::string charset = charset_of(content_type);
  if (charset.empty() || iequals_ascii(charset, "utf-8") || iequals_ascii(charset, "utf8")) return utf8_lossy(body);
  gsize written = 0;
  // Why it failed does not matter: the bytes are then taken as they are.
  GFreed<gchar> out(g_convert(body.data(), static_cast<gssize>(body.size()), "UTF-8", charset.c_str(), nullptr,
                              &written, GErrorOwner().out()));
  if (!out) return utf8_lossy(body);
  // The length comes from written, not from a terminator, as converted text may hold NUL
  // characters.
  return utf8_lossy(std::string_view(out.get(), written));
}

std::string status_text(long status) { return fmt::format("Sprachmodell nicht verfügbar (Fehler {})", status); }

Result<Unit, std::string> fetch_and_place(const ModelDownload& d, const std::function<void(int)>& percent) {
  using Kind = platform::HttpsGetFailure::Kind;
  // Both requests share these time limits; each sets its own max_body below, so a digest answer
  // cannot grow to the size of a model.
  const platform::HttpsGetLimits base{.connect = d.limits.connect, .stall = d.limits.stall};

  platform::HttpsGetRequest digest_req{digest_url(d.url), "", base};
  digest_req.limits.max_body = d.limits.max_digest_file;
  auto digest = platform::https_get(digest_req);
  if (!digest) return err(digest.error().responded ? digest.error().text : std::string(kUnreachable));
  if (digest->status < 200 || digest->status > 299) return err(status_text(digest->status));
  const std::string expected = expected_digest(digest->body, digest->content_type);

  platform::HttpsGetRequest model_req{d.url, "", base};
  model_req.limits.max_body = d.limits.max_model;
  int last = 0;
  model_req.progress = [&](std::size_t received, std::size_t announced) {
    // Without an announced size the assumed one is used; the lower bound of 1 keeps the division
    // below from dividing by zero. With 29,884,416 bytes received of the assumed 59,768,832, now
    // is 50.
    const std::uint64_t total = std::max<std::uint64_t>(announced ? announced : d.limits.assumed_size, 1);
    // Capped because more may arrive than was assumed; the 64-bit product cannot overflow at these
    // sizes even where size_t has 32 bits.
    const int now = static_cast<int>(std::min<std::uint64_t>(100, std::uint64_t{received} * 100 / total));
    // last starts at 0, so 0 is not reported, and pieces within the same percent cause no further
    // call.
    if (now == last) return;
    last = now;
    if (percent) percent(now);
  };
  auto model = platform::https_get(model_req);
  if (!model) {
    if (model.error().kind == Kind::TooLarge) return err(std::string("Sprachmodell zu groß"));
    return err(std::string(model.error().responded ? "Laden abgebrochen" : kUnreachable));
  }
  if (model->status < 200 || model->status > 299) return err(status_text(model->status));
  // The length test also turns down an empty digest file or some other text in its place. Both
  // sides are lower case by now, so a plain comparison is enough.
  if (expected.size() != 64 || expected != sha256_hex(model->body))
    return err(std::string("Sprachmodell beschädigt – bitte erneut versuchen"));

  std::error_code ec;
  fs::create_directories(d.path.parent_path(), ec);
  if (ec) return err(system_error_text(ec.value()));
  if (int e = replace_file(d.path.c_str(), model->body, 0644)) return err(system_error_text(e));
  return Unit{};
}

}  // namespace

Result<fs::path, std::string> dictation_model_path() {
  auto data = files::app_data_dir();
  if (!data) return err(std::string("Kein Datenordner: HOME fehlt"));
  return *data / "whisper" / "ggml-base-q5_1.bin";
}

std::string dictation_model_url() {
  if (const char* e = std::getenv("QDX_DICTATION_MODEL_URL"))
    if (auto loopback = platform::loopback_https_url(e)) return *loopback;
  return fmt::format("https://{}/download/whisper/ggml-base-q5_1.bin", config::deployment::kProductWebHost);
}

std::string digest_url(std::string_view model_url) {
  std::string url(model_url);
  const std::size_t end = url.find_first_of("?#");
  // Inserted before the query, as in /m.bin?v=1, which becomes /m.bin.sha256?v=1.
  url.insert(end == std::string::npos ? url.size() : end, ".sha256");
  return url;
}

std::string sha256_hex(std::string_view bytes) {
  // Picks the fastest implementation; hashing works without it as well.
  static const int sodium_ready = sodium_init();
  (void)sodium_ready;
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof d);
  for (unsigned char b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Fits the output of sha256sum, where the digest comes before the file name. With two leading
// blanks, "  AB12  m.bin" sets start to 2, meets the next blank at 6 and returns "ab12".
std::string expected_digest(std::string_view body, std::string_view content_type) {
  const std::string text = body_text(body, content_type);
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < text.size()) {
    // decode_utf8_lossy moves i past the character, so its first byte is kept here: a word starts
    // or ends at that position.
    const std::size_t at = i;
    const char32_t c = decode_utf8_lossy(text, i);
    if (is_unicode_space(c)) {
      if (in_word) return to_ascii_lower(std::string_view(text).substr(start, at - start));
    } else if (!in_word) {
      in_word = true;
      start = at;
    }
  }
  // A word that runs to the end of the body has no white space after it to close it in the loop.
  return in_word ? to_ascii_lower(std::string_view(text).substr(start)) : std::string();
}

bool model_present(const fs::path& path) {
  std::error_code ec;
  // With the error_code overload a path that cannot be examined counts as "no model" instead of
  // throwing.
  return fs::is_regular_file(path, ec);
}

Result<Unit, std::string> download_model(const ModelDownload& d, const std::function<void(int)>& percent) {
  // Looking before taking the lock lets a call return at once when the model is there.
  if (model_present(d.path)) return Unit{};
  std::lock_guard lock(g_download_mu);
  // The call we waited for may have placed it.
  if (model_present(d.path)) return Unit{};
  return fetch_and_place(d, percent);
}

}  // namespace qdx::desktop::dictation
