#include "shell/modules/cookie_jar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/lines.h"
#include "platform/curl_easy.h"

namespace qdx::shell::modules {
namespace {

// A cookie file beyond this is not ours: a browser-sized jar is far smaller.
constexpr std::size_t kMaxCookieFile = std::size_t{4} << 20;

// domain, include-subdomains, path, secure, expiry, name, value.
bool valid_cookie_line(std::string_view line) {
  std::array<std::string_view, 7> f;
  std::size_t n = 0, start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == '\t') {
      if (n == f.size()) return false;
      f[n++] = line.substr(start, i - start);
      start = i + 1;
    }
  }
  if (n != 7) return false;
  for (char ch : line) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 && c != '\t') return false;
  }
  auto boolean = [](std::string_view s) { return s == "TRUE" || s == "FALSE"; };
  if (f[0].empty() || !boolean(f[1]) || !boolean(f[3]) || f[5].empty()) return false;
  if (f[4].empty() || f[4].size() > 20) return false;
  for (char c : f[4])
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

CookieJar::~CookieJar() { platform::curl::share_free(share_); }

CURLSH* CookieJar::share() {
  std::call_once(share_once_, [this] {
    share_ = platform::curl::share_new();
    if (!share_) return;
    platform::curl::share_set(share_, CURLSHOPT_LOCKFUNC, &CookieJar::lock_cb);
    platform::curl::share_set(share_, CURLSHOPT_UNLOCKFUNC, &CookieJar::unlock_cb);
    platform::curl::share_set(share_, CURLSHOPT_USERDATA, this);
    platform::curl::share_set(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    platform::curl::share_set(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    platform::curl::share_set(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  });
  return share_;
}

void CookieJar::load_once(CURL* h) {
  std::lock_guard lock(file_mu_);
  if (loaded_) return;
  loaded_ = true;
  if (file_.empty()) return;
  for (const auto& line : read_file_lines()) platform::curl::set(h, CURLOPT_COOKIELIST, line.c_str());
}

void CookieJar::save_from(CURL* h) {
  if (file_.empty()) return;
  std::lock_guard lock(file_mu_);
  curl_slist* list = nullptr;
  if (platform::curl::info(h, CURLINFO_COOKIELIST, &list) != CURLE_OK) return;
  std::string text = "# Netscape HTTP Cookie File\n";
  for (curl_slist* l = list; l; l = l->next) {
    // A session cookie (expiry 0) ends with the program, as in a browser.
    std::string_view line(l->data);
    std::size_t tabs = 0, pos = 0;
    while (tabs < 4 && (pos = line.find('\t', pos)) != std::string_view::npos) ++tabs, ++pos;
    if (tabs == 4 && line.substr(pos).starts_with("0\t")) continue;
    text += line;
    text += '\n';
  }
  platform::curl::list_free(list);
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  // The jar is either the old or the new one whole, and a link in its
  // place is replaced, not followed.
  (void)replace_file(file_.c_str(), text, 0600);
}

void CookieJar::lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
  static_cast<CookieJar*>(ud)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
}

void CookieJar::unlock_cb(CURL*, curl_lock_data data, void* ud) {
  static_cast<CookieJar*>(ud)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
}

// Every line of a well-formed file of ours; nothing when the file is
// missing, not a regular file, a link, someone else's, too large, or any
// cookie line is malformed. Such a file is replaced by the next save.
std::vector<std::string> CookieJar::read_file_lines() const {
  Fd fd(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return {};
  struct stat st;
  std::string text;
  bool ok = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            static_cast<std::size_t>(st.st_size) <= kMaxCookieFile;
  if (ok) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > kMaxCookieFile) ok = false;
    }
  }
  fd.reset();
  if (!ok) return {};
  std::vector<std::string> lines;
  for (std::string_view line : split_lines(text)) {
    if (line.empty()) continue;
    if (line.starts_with("#") && !line.starts_with("#HttpOnly_")) continue;
    if (!valid_cookie_line(line)) return {};
    lines.emplace_back(line);
  }
  return lines;
}

}  // namespace qdx::shell::modules
