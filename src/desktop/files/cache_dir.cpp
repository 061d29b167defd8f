#include "desktop/files/cache_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/ascii.h"

namespace fs = std::filesystem;

namespace qdx::desktop::files {
namespace {

constexpr const char* kProductDir = "quendarimox.app";
constexpr unsigned __int128 kNsPerSec = 1'000'000'000;
constexpr unsigned __int128 kFutureSlackNs = 3600 * kNsPerSec;

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> cache_base() {
  if (auto xdg = absolute_env("XDG_CACHE_HOME")) return xdg;
  if (auto home = absolute_env("HOME")) return *home / ".cache";
  return std::nullopt;
}

fs::path system_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? fs::path(t) : fs::path("/tmp");
}

// The shared temporary folder is writable by everyone, so an entry there may
// have been planted: only a real folder of ours that nobody else can write
// to is fit for use.
bool is_private_dir(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool make_private_dir(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return is_private_dir(p);
}

fs::path fallback_dir(std::string_view sub) {
  static std::mutex mu;
  // A random folder made once per name, so that later calls agree on it.
  static std::map<std::string, fs::path, std::less<>> made;

  fs::path tmp = system_temp_dir();
  std::error_code ec;
  fs::create_directories(tmp, ec);
  fs::path fixed = tmp / sub;
  if (make_private_dir(fixed)) return fixed;

  std::lock_guard lock(mu);
  if (auto it = made.find(sub); it != made.end() && make_private_dir(it->second)) return it->second;
  std::string templ = (tmp / (std::string(sub) + "-XXXXXX")).string();
  if (::mkdtemp(templ.data())) {
    made[std::string(sub)] = templ;
    return templ;
  }
  // Nowhere safe to go: a path below a non-folder makes every use fail.
  return fs::path("/dev/null") / sub;
}

// Hex value of a stamp, when it fits in 128 bits.
std::optional<unsigned __int128> parse_stamp(std::string_view s) {
  if (s.empty()) return std::nullopt;
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  if (s.size() > 32) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : s) {
    int d = hex_digit_value(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<unsigned>(d);
  }
  return v;
}

bool keep_entry(std::string_view name, unsigned __int128 now, std::uint64_t max_age_s) {
  if (!is_staged_id(name)) return false;
  auto stamp = parse_stamp(name.substr(0, name.find('-')));
  if (!stamp) return false;
  const auto max = static_cast<unsigned __int128>(-1);
  const auto latest = now > max - kFutureSlackNs ? max : now + kFutureSlackNs;
  if (*stamp > latest) return false;
  const auto age = now > *stamp ? now - *stamp : 0;
  return age <= static_cast<unsigned __int128>(max_age_s) * kNsPerSec;
}

void remove_entry(const fs::directory_entry& e) {
  std::error_code ec;
  // symlink_status uses the listed type when there is one and never follows
  // a link, so a link to a folder is unlinked, not emptied.
  auto st = e.symlink_status(ec);
  if (!ec && fs::is_directory(st))
    fs::remove_all(e.path(), ec);
  else
    fs::remove(e.path(), ec);
}

}  // namespace

fs::path app_cache_dir(std::string_view sub) {
  if (auto base = cache_base()) {
    fs::path app = *base / kProductDir;
    fs::path dir = app / sub;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec && fs::is_directory(dir, ec)) {
      fs::permissions(app, fs::perms::owner_all, ec);
      fs::permissions(dir, fs::perms::owner_all, ec);
      return dir;
    }
  }
  return fallback_dir(sub);
}

void prune_temp_entries(const fs::path& dir, unsigned __int128 now_ns, std::uint64_t max_age_s) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Non-UTF-8 bytes are no hex digits, so the raw name decides the same.
    if (!keep_entry(it->path().filename().native(), now_ns, max_age_s)) remove_entry(*it);
  }
}

fs::path prune_drag_out_folder(std::uint64_t max_age_s) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  fs::path dir = app_cache_dir(kDragOutDir);
  prune_temp_entries(dir, ns > 0 ? static_cast<unsigned __int128>(ns) : 0, max_age_s);
  return dir;
}

bool path_within(const fs::path& root, const fs::path& p) {
  return std::mismatch(root.begin(), root.end(), p.begin(), p.end()).first == root.end();
}

std::string new_staged_id() {
  // Not for secrecy: it only keeps ids of the same nanosecond apart.
  thread_local std::mt19937 gen{std::random_device{}()};
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return fmt::format("{:x}-{:08x}", static_cast<std::uint64_t>(count > 0 ? count : 0), static_cast<unsigned>(gen()));
}

bool is_staged_id(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-') return false;
  for (char c : name)
    if (hex_digit_value(c) < 0 && c != '-') return false;
  return true;
}

void cleanup_temp_folders() {
  std::error_code ec;
  fs::remove_all(app_cache_dir(kAttachmentsDir), ec);
  fs::remove_all(app_cache_dir(kSnipDir), ec);
}

void clear_temp_files() {
  cleanup_temp_folders();
  std::error_code ec;
  fs::remove_all(app_cache_dir(kLocalEditDir), ec);
}

}  // namespace qdx::desktop::files
