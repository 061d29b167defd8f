/*
 * Reads the policy file and turns it into UTF-8 text, provided its kind, owner, mode and size
 * pass. The checks run on the status taken at opening, before any content is read, and the size is
 * tested again afterwards. A missing file is an empty success, which callers must tell apart from
 * an error.
 */
#include "desktop/policy/policy_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/bounded_file.h"
#include "base/sys_error.h"
#include "base/unicode_text.h"

namespace qdx::desktop::policy {
namespace {

std::string unreadable(int e) { return "Richtliniendatei nicht lesbar: " + system_error_text(e); }

}  // namespace

Result<std::string, std::string> decode_policy_text(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    const std::string bad = "Richtliniendatei: ungültiges UTF-16";
    if (bytes.size() % 2 != 0) return err(bad);
    std::string out;
    out.reserve(bytes.size());
    // The casts matter: where char is signed, a low byte from 0x80 up would otherwise spread ones
    // over the high byte.
    auto unit = [&](std::size_t i) {
      return static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   (static_cast<unsigned char>(bytes[i + 1]) << 8));
    };
    for (std::size_t i = 2; i < bytes.size(); i += 2) {
      char32_t u = unit(i);
      if (u >= 0xD800 && u <= 0xDBFF) {
        // A high surrogate in the last unit has no partner; the test also keeps unit from reading
        // past the end.
        if (i + 2 >= bytes.size()) return err(bad);
        char32_t lo = unit(i + 2);
        if (lo < 0xDC00 || lo > 0xDFFF) return err(bad);
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of i skips the low
        // half.
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        return err(bad);
      }
      append_utf8(out, u);
    }
    return out;
  }
  if (!is_valid_utf8(bytes)) return err(std::string("Richtliniendatei: ungültiges UTF-8"));
  return std::string(bytes);
}

Result<std::optional<std::string>, std::string> read_policy_file_at(const std::filesystem::path& path) {
  auto file = BoundedFile::open(path);
  // Only ENOENT means "no policy"; a file that exists but cannot be reached is an error.
  if (file.status_error() == ENOENT) return std::optional<std::string>();
  if (file.status_error() != 0) return err(unreadable(file.status_error()));
  const struct stat& st = file.status();
  if (!S_ISREG(st.st_mode)) return err(std::string("Richtliniendatei ist keine Datei"));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_uid != 0)
    return err(std::string("Richtliniendatei muss root gehören und darf nur von root beschreibbar sein"));
  // Exactly 65536 bytes still passes, here and after the read.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxPolicyBytes)
    return err(std::string("Richtliniendatei zu groß (höchstens 64 KB)"));
  auto bytes = file.read_capped(kMaxPolicyBytes);
  if (!bytes) return err(unreadable(bytes.error()));
  // Grown since its status was taken: the same answer as for its size.
  if (bytes->size() > kMaxPolicyBytes) return err(std::string("Richtliniendatei zu groß (höchstens 64 KB)"));
  auto text = decode_policy_text(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!text) return err(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace qdx::desktop::policy
