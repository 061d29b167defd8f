#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "mail/session/session.h"
#include "mail/model/account_key.h"

namespace qdx::mail {

namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 of key, NUL, password. Taken on every route's look-up: the
// algorithm is fetched once and each thread keeps its context, where the
// one-shot SHA256() would fetch and allocate on every call.
std::array<std::uint8_t, 32> fingerprint(const std::string& key, const std::string& pass) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  const unsigned char nul = 0;
  std::array<std::uint8_t, 32> out{};
  bool ok = sha256 && ctx && EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), key.data(), key.size()) == 1 && EVP_DigestUpdate(ctx.get(), &nul, 1) == 1 &&
            EVP_DigestUpdate(ctx.get(), pass.data(), pass.size()) == 1 &&
            EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr) == 1;
  if (ok) return out;
  std::string text = key;
  text += '\0';
  text += pass;
  out = {};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

double uniform_draw() {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  for (;;) {
    // 63 bits times 2^-63 can round up to exactly 1.0; draw again then.
    double u = static_cast<double>(gen() >> 1) * 0x1p-63;
    if (u < 1.0) return u;
  }
}

}  // namespace

std::shared_ptr<RegistryEntry> Sessions::entry(const Account& account) {
  std::lock_guard lock(mu_);
  std::string key = account_key(account);
  auto print = fingerprint(key, account.pass);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second->fingerprint == print) return it->second;
  // A replaced entry hands on its loop: the account stays where it was.
  auto entry = std::make_shared<RegistryEntry>(it != entries_.end() ? it->second->executor : pick_());
  entry->fingerprint = print;
  entries_[key] = entry;
  return entry;
}

std::shared_ptr<RegistryEntry> Sessions::remove(const std::string& account_key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(account_key);
  if (it == entries_.end()) return nullptr;
  auto entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

std::chrono::nanoseconds backoff_delay(std::uint32_t failures, bool refused_login, double scale) {
  double base = std::min(std::ldexp(1.0, static_cast<int>(std::min<std::uint32_t>(failures, 9))), 300.0);
  double seconds = base * (0.8 + 0.4 * uniform_draw());
  // A refused login is not going to change on its own within seconds.
  if (refused_login && seconds <= 120.0) seconds = 120.0;
  seconds *= scale;
  return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

rt::Executor Sessions::executor_for(const Account& account) {
  if (!check_account(account)) return pick_();
  return entry(account)->executor;
}

std::optional<CapabilityFlags> Sessions::cached_caps(const Account& account) {
  auto e = entry(account);
  std::lock_guard lock(e->caps_mu);
  return e->caps;
}

}  // namespace qdx::mail
