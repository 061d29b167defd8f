// The http module's cookie jar: one curl share for all requests, loaded
// once from the file and written back whole after a response set a cookie.
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qdx::shell::modules {

class CookieJar {
 public:
  // An empty file keeps the cookies in memory only.
  explicit CookieJar(std::filesystem::path file) : file_(std::move(file)) {}
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // Made with the first request, which is when libcurl is loaded.
  CURLSH* share();

  // On the first request: the file's cookies into the jar, through this
  // request's handle (which uses the share).
  void load_once(CURL* h);

  void save_from(CURL* h);

 private:
  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* ud);
  static void unlock_cb(CURL*, curl_lock_data data, void* ud);

  std::vector<std::string> read_file_lines() const;

  static constexpr std::size_t kLocks = 16;
  std::filesystem::path file_;
  std::once_flag share_once_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
  std::mutex file_mu_;
  bool loaded_ = false;
};

}  // namespace qdx::shell::modules
