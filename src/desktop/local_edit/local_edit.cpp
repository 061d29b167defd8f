/*
 * Does the file work behind the local-editing commands. A cleaned name is placed in a folder
 * claimed by make_edit_folder, and a path that comes back must pass resolve_edit_path before its
 * content is read. The state of a file is written directly as JSON text, and both forms of it end
 * in the same tail. Failures travel as error texts, not exceptions.
 */
#include "desktop/local_edit/local_edit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

#include "base/fd.h"
#include "base/sys_error.h"
#include "base/unicode_text.h"
#include "desktop/files/cache_dir.h"

namespace fs = std::filesystem;

namespace qdx::desktop::local_edit {
namespace {

// Works on code points, not bytes: 0x80 to 0x9F also occur as bytes inside ordinary UTF-8
// sequences, which must stay whole.
bool replaced_char(char32_t c) {
  switch (c) {
    case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

std::string hex(unsigned __int128 v) {
  std::string out;
  // The loop runs at least once, so 0 gives "0". An empty text would name the base folder itself.
  do {
    out.insert(out.begin(), "0123456789abcdef"[unsigned(v & 0xF)]);
    v >>= 4;
  } while (v);
  return out;
}

// "0," to "255,", so that a byte costs one table look-up.
struct ByteTexts {
  // "255," fills all four characters and leaves no terminator, so the length must come from size.
  std::array<std::array<char, 4>, 256> text{};
  std::array<unsigned char, 256> size{};
  ByteTexts() {
    for (unsigned b = 0; b < 256; ++b) {
      std::string s = std::to_string(b) + ",";
      for (std::size_t i = 0; i < s.size(); ++i) text[b][i] = s[i];
      size[b] = static_cast<unsigned char>(s.size());
    }
  }
};

std::string state_tail(std::uint64_t modified) { return "],\"modified\":" + std::to_string(modified) + "}"; }

}  // namespace

std::string clean_edit_name(std::string_view raw) {
  std::u32string name;
  // decode_utf8_lossy moves i past what it has read; the loop has no step of its own.
  for (std::size_t i = 0; i < raw.size();) {
    char32_t c = decode_utf8_lossy(raw, i);
    name.push_back(replaced_char(c) ? U'_' : c);
  }
  // Trimming follows the replacement, so a newline at the end is already "_" and stays: " a/b"
  // plus a newline becomes "a_b_".
  std::size_t first = 0, last = name.size();
  while (first < last && is_unicode_space(name[first])) ++first;
  while (last > first && is_unicode_space(name[last - 1])) --last;
  name = name.substr(first, last - first);
  if (name.empty()) return kDefaultEditName;
  // Cut as code points, so no UTF-8 sequence is split.
  if (name.size() > kMaxEditNameChars) name.resize(kMaxEditNameChars);
  std::string out;
  for (char32_t c : name) append_utf8(out, c);
  return out;
}

std::uint64_t modified_ms(const struct timespec& t) {
  if (t.tv_sec < 0 || t.tv_nsec < 0) return 0;
  const auto sec = static_cast<std::uint64_t>(t.tv_sec);
  // The bound leaves room for the 999 that the nanoseconds can add, so the sum below cannot wrap.
  // 12 s and 345,678,901 ns give 12345.
  if (sec > (std::numeric_limits<std::uint64_t>::max() - 999) / 1000) return 0;
  return sec * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
}

Result<fs::path, std::string> make_edit_folder(const fs::path& base, unsigned __int128 stamp) {
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return err(system_error_text(ec.value()));
  // Two openings in one nanosecond (or a clock set back) must not share a
  // folder: the later one would truncate the earlier one's file.
  for (int attempt = 0;; ++attempt, ++stamp) {
    fs::path dir = base / hex(stamp);
    if (::mkdir(dir.c_str(), 0777) == 0) return dir;
    // mkdir tests and claims the name in one step. Only a taken name is worth another try, and
    // after 1001 names EEXIST itself becomes the error.
    if (errno != EEXIST || attempt == 1000) return err(system_error_text(errno));
  }
}

Result<std::string, std::string> edit_state_with_bytes(const fs::path& file, std::uint64_t modified) {
  static const ByteTexts texts;
  // Without O_NONBLOCK a FIFO put there would hold the GUI thread.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return err(system_error_text(errno));
  struct stat st {};
  std::string out = "{\"bytes\":[";
  // Four characters a byte is the most the table yields, and 64 covers head and tail. This is only
  // a size hint: the loop reads to the end even if the file grows.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size) * 4 + 64);
  std::array<unsigned char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(system_error_text(errno));
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) out.append(texts.text[buf[i]].data(), texts.size[buf[i]]);
  }
  // An empty file leaves "[" at the end, so nothing is dropped. The bytes 1 and 255 with time 5
  // give {"bytes":[1,255],"modified":5}.
  if (out.back() == ',') out.pop_back();
  out += state_tail(modified);
  return out;
}

std::string edit_state_without_bytes(std::uint64_t modified) { return "{\"bytes\":[" + state_tail(modified); }

Result<fs::path, std::string> resolve_edit_path(std::string_view path) {
  std::error_code ec;
  fs::path root = fs::canonical(files::app_cache_dir(files::kLocalEditDir), ec);
  if (ec) return err(system_error_text(ec.value()));
  // Both sides are canonical, so links and ".." are resolved before the comparison. A missing file
  // fails here.
  fs::path target = fs::canonical(fs::path(path), ec);
  if (ec) return err(system_error_text(ec.value()));
  // Compared component by component, since a plain text prefix would accept /a/edit2 for the root
  // /a/edit. The root itself passes.
  auto r = root.begin(), t = target.begin();
  for (; r != root.end(); ++r, ++t)
    if (t == target.end() || *r != *t) return err(std::string("Pfad nicht erlaubt"));
  return target;
}

}  // namespace qdx::desktop::local_edit
