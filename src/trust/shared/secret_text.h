// Texts that must not outlive their use: PINs and the vault key. The bytes
// are overwritten before the memory goes back, and the copy they were taken
// from is wiped as well.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>

namespace qdx::trust::shared {

// Overwrites every byte the string owns, its spare capacity included.
inline void wipe(std::string& s) {
  if (s.capacity() != 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

class SecretText {
 public:
  SecretText() = default;
  // Copies the bytes and wipes the source: a moved-from short string would
  // keep them in its inline buffer.
  explicit SecretText(std::string& from) : s_(from.data(), from.size()) { wipe(from); }
  SecretText(const SecretText& o) : s_(o.s_) {}
  SecretText(SecretText&& o) noexcept : s_(o.s_) { wipe(o.s_); }
  SecretText& operator=(SecretText o) noexcept {
    wipe(s_);
    s_.swap(o.s_);
    return *this;
  }
  ~SecretText() { wipe(s_); }

  std::string_view view() const { return s_; }
  const char* data() const { return s_.data(); }
  std::size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }

 private:
  std::string s_;
};

}  // namespace qdx::trust::shared
