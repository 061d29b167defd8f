/*
 * Keeps one process-wide map from account key to shared entry under a single mutex, and computes
 * the back-off wait. An entry replaced or removed here lives on while someone holds its pointer,
 * but later lookups get a different one with an empty pool, no back-off and no cached flags.
 */
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <unordered_map>

#include <openssl/sha.h>

#include "mail/conn/session.h"
#include "mail/mod/account_key.h"
#include "timeouts.h"

namespace qdx::mail {

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<RegistryEntry>> entries;
};

Registry& registry() {
  // Never destroyed: tasks may still hold entries while the process exits.
  static Registry* r = new Registry();
  return *r;
}

// The zero byte marks where the key ends: without it, key "ab" with password "c" would hash the
// same text as "a" with "bc".
std::array<std::uint8_t, 32> fingerprint(const std::string& key, const std::string& pass) {
  std::string text = key;
  text += '\0';
  text += pass;
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

double uniform_draw() {
  // One generator per thread, so drawing needs no lock.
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

std::shared_ptr<RegistryEntry> registry_entry(const Account& account) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::string key = account_key(account);
  auto print = fingerprint(key, account.pass);
  auto it = r.entries.find(key);
  if (it != r.entries.end() && it->second->fingerprint == print) return it->second;
  auto entry = std::make_shared<RegistryEntry>();
  entry->fingerprint = print;
  r.entries[key] = entry;
  return entry;
}

std::shared_ptr<RegistryEntry> registry_remove(const std::string& account_key) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(account_key);
  if (it == r.entries.end()) return nullptr;
  // Moved out before the erase, which destroys the map's own pointer.
  auto entry = std::move(it->second);
  r.entries.erase(it);
  return entry;
}

std::chrono::nanoseconds backoff_delay(std::uint32_t failures, bool refused_login) {
  // Doubles per failure up to a cap: 3 failures give 8 s, 8 give 256 s, and 9 or more give 512 cut
  // to 300 s.
  double base = std::min(std::ldexp(1.0, static_cast<int>(std::min<std::uint32_t>(failures, 9))), 300.0);
  // Jitter comes after the cap: 8 s becomes 6.4 up to 9.6 s, and 300 s can reach nearly 360 s.
  double seconds = base * (0.8 + 0.4 * uniform_draw());
  // A refused login is not going to change on its own within seconds.
  if (refused_login && seconds <= 120.0) seconds = 120.0;
  // Scaled last, so the 120 s minimum for a refused login shrinks or grows with it.
  seconds *= timeouts().backoff_scale;
  return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

std::optional<CapabilityFlags> cached_caps(const Account& account) {
  // The registry mutex is already released when caps_mu is taken, so the two are not held
  // together.
  auto entry = registry_entry(account);
  std::lock_guard lock(entry->caps_mu);
  return entry->caps;
}

}  // namespace qdx::mail
