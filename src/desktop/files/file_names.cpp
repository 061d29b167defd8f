/*
 * Turns a file name sent in a request header into one for the local disk, and tells whether its
 * type is blocked. The header value is percent-decoded first, then sanitized, and the extension is
 * judged on the result. Trimming and cutting work on code points, so no step splits a UTF-8
 * sequence.
 */
#include "desktop/files/file_names.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/ascii.h"
#include "base/percent.h"
#include "base/unicode_text.h"

namespace qdx::desktop::files {

namespace {

// Entries must be lower-case and without a dot, because only the name's side is lower-cased before
// the comparison. The array size has to grow with the list.
constexpr std::array<std::string_view, 61> kBlocked = {
    "exe",     "com",       "bat",         "cmd",        "msi",         "msp",         "msix",    "msixbundle",
    "appx",    "appxbundle", "scr",        "pif",        "cpl",         "dll",         "ps1",     "psm1",
    "psd1",    "ps1xml",    "psc1",        "vbs",        "vbe",         "js",          "jse",     "wsf",
    "wsh",     "wsc",       "hta",         "lnk",        "url",         "reg",         "inf",     "jar",
    "application", "gadget", "msc",        "scf",        "chm",         "settingcontent-ms", "appref-ms",
    "library-ms", "iso",    "img",         "vhd",        "vhdx",        "app",         "command", "sh",
    "pkg",     "dmg",       "deb",         "rpm",        "run",         "desktop",     "appimage", "action",
    "workflow", "terminal", "py",          "pyw",        "pl",          "rb"};

std::u32string to_chars(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) out.push_back(decode_utf8_lossy(s, i));
  return out;
}

std::string to_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// Path separators are missing here because last_path_component has already cut them off. 202D and
// 202E are the Unicode direction overrides, which make a name display in another order than it is
// stored.
bool replaced_char(char32_t c) {
  switch (c) {
    case ':': case '*': case '?': case '"': case '<': case '>': case '|': case 0x202D: case 0x202E:
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

bool trimmed_char(char32_t c) { return c == '.' || is_unicode_space(c); }

// Lower-case as far as the comparison with the (ASCII) blocked list can
// tell: the Kelvin sign is the one non-ASCII letter that maps into ASCII.
std::u32string lower_for_match(std::u32string s) {
  for (char32_t& c : s) {
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    else if (c == 0x212A) c = 'k';
  }
  return s;
}

std::string lower_ext(const std::u32string& ext) {
  // Independent of the process locale: ASCII, Latin-1, basic Greek and
  // Cyrillic capitals; other letters stay.
  std::u32string out;
  for (char32_t c : ext) {
    // D7 is the multiplication sign and 3A2 is unassigned, so both are left out of their ranges.
    // The Cyrillic letters from 0x400 lie 0x50 below their small forms: 0x401 becomes 0x451.
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    else if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) c += 0x20;
    else if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) c += 0x20;
    else if (c >= 0x410 && c <= 0x42F) c += 0x20;
    else if (c >= 0x400 && c <= 0x40F) c += 0x50;
    else if (c == 0x212A) c = 'k';
    out.push_back(c);
  }
  return to_utf8(out);
}

// The device names that Windows reserves, in either case; of the numbered ones, 1 to 9 count, so
// "com0" is an ordinary name.
bool reserved_device(const std::u32string& stem) {
  std::u32string l = lower_for_match(stem);
  if (l.size() == 3) return l == U"con" || l == U"prn" || l == U"aux" || l == U"nul";
  if (l.size() == 4 && l[3] >= '1' && l[3] <= '9') {
    std::u32string head = l.substr(0, 3);
    return head == U"com" || head == U"lpt";
  }
  return false;
}

}  // namespace

std::string read_file_name_header(const shell::Headers& headers) {
  const std::string* value = nullptr;
  // The first matching header decides; a repeated one is ignored.
  for (const auto& [name, v] : headers)
    if (iequals_ascii(name, "x-file-name")) {
      value = &v;
      break;
    }
  if (!value || value->empty()) return {};
  // Tested before decoding, since the decoded name may well hold other bytes.
  for (unsigned char c : *value)
    if ((c < 0x20 || c > 0x7E) && c != '\t') return {};
  return percent_decode(*value);
}

std::string_view last_path_component(std::string_view text) {
  // Both separators count on every platform: "C:\x\a.pdf" gives "a.pdf". Text that ends in one
  // gives an empty name.
  std::size_t cut = text.find_last_of("/\\");
  return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // Decoding serves only to move i past n characters; an invalid sequence is replaced in the
  // return below.
  for (std::size_t count = 0; i < text.size() && count < n; ++count) decode_utf8_lossy(text, i);
  return utf8_lossy(text.substr(0, i));
}

std::string sanitize_file_name(std::string_view raw) {
  std::u32string name = to_chars(last_path_component(raw));
  for (char32_t& c : name)
    if (replaced_char(c)) c = '_';
  auto first = std::find_if_not(name.begin(), name.end(), trimmed_char);
  // The backward search stops at first, so a name of nothing but dots and blanks comes out empty
  // and gets the default name.
  auto last = std::find_if_not(name.rbegin(), std::u32string::reverse_iterator(first), trimmed_char).base();
  name = std::u32string(first, last);
  if (name.empty()) return kDefaultFileName;

  // The stem ends at the first dot, so "con.tar.gz" becomes "_con.tar.gz". This precedes the
  // length check so that the added character is counted.
  if (reserved_device(name.substr(0, name.find(U'.')))) name.insert(name.begin(), U'_');

  if (name.size() > kMaxFileNameChars) {
    std::size_t dot = name.rfind(U'.');
    std::size_t ext_len = dot != std::u32string::npos && dot != 0 ? name.size() - dot - 1 : 0;
    // A longer ending is treated as part of the name and gets the plain cut below.
    if (ext_len >= 1 && ext_len <= 20) {
      std::u32string ext = name.substr(dot + 1);
      // Leaves room for the dot and the extension: with ".pdf", 150 - 1 - 3 = 146 characters stay.
      // Dots at the cut are dropped, so the result can be shorter.
      std::u32string keep = name.substr(0, kMaxFileNameChars - 1 - ext_len);
      while (!keep.empty() && keep.back() == U'.') keep.pop_back();
      return to_utf8(keep) + "." + lower_ext(ext);
    }
    name.resize(kMaxFileNameChars);
  }
  return to_utf8(name);
}

bool extension_allowed(std::string_view raw) {
  // Trailing dots and blanks go first, so "a.exe. " is still judged as "exe".
  std::u32string name = to_chars(raw);
  while (!name.empty() && (name.back() == U'.' || name.back() == U' ')) name.pop_back();
  std::size_t dot = name.rfind(U'.');
  // A name without a dot, or with only a leading one, counts as having no extension.
  if (dot == std::u32string::npos || dot == 0) return true;
  // Only the last extension is compared, and as a whole: "a.exe.txt" is judged as "txt".
  std::u32string ext = lower_for_match(name.substr(dot + 1));
  for (std::string_view b : kBlocked)
    if (ext.size() == b.size() && std::equal(b.begin(), b.end(), ext.begin())) return false;
  return true;
}

}  // namespace qdx::desktop::files
