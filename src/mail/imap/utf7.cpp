/*
 * Converts mailbox names between UTF-8 and modified UTF-7. Encoding gathers UTF-16 units in a run
 * and writes them as one base64 segment as soon as a printable ASCII character or the end of the
 * name arrives. Decoding looks for "&" and its closing "-", copies what lies between segments
 * untouched and hands each segment to a strict decoder. That decoder accepts or refuses a segment
 * as a whole, so a refused one can be kept as it was written.
 */
#include "mail/imap/utf7.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "base/unicode_text.h"

namespace qdx::mail {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int alphabet_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// Writes the pending units as one segment and empties the run; with nothing pending it does
// nothing, so callers need not check. U+00FC has the bits 00000000 11111100, cut into 0, 15 and 48
// (the last filled up with two zero bits), which gives "&APw-".
void close_run(std::string& out, std::vector<std::uint16_t>& run) {
  if (run.empty()) return;
  out += '&';
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint16_t unit : run) {
    for (int shift : {8, 0}) {
      // Bits already written fall off the top of acc in time; that is harmless, since at most 13
      // bits are still pending here.
      acc = (acc << 8) | ((unit >> shift) & 0xFF);
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        out += kAlphabet[(acc >> bits) & 0x3F];
      }
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  out += '-';
  run.clear();
}

// The text of one "&...-" segment (without the delimiters), or nullopt when
// it is no UTF-16BE base64.
std::optional<std::string> decode_segment(std::string_view b64) {
  // One character left over after whole groups of four carries just 6 bits, too few for a byte, so
  // no valid segment has this length.
  if (b64.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : b64) {
    int v = alphabet_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // The bits left over after the last byte are padding and must be zero:
  // otherwise two spellings would decode to the same name.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  if (bytes.empty() || bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t k = 0; k < bytes.size(); k += 2) {
    char32_t unit = static_cast<char32_t>((bytes[k] << 8) | bytes[k + 1]);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate needs two more bytes for its partner. D83D DE00 gives 0x10000 + 0xF400 +
      // 0x200 = 0x1F600, and the extra k += 2 steps over the low half.
      if (k + 3 >= bytes.size()) return std::nullopt;
      char32_t low = static_cast<char32_t>((bytes[k + 2] << 8) | bytes[k + 3]);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      k += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

}  // namespace

std::string encode_mailbox_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::vector<std::uint16_t> run;
  for (std::size_t i = 0; i < name.size();) {
    // The decoder moves i past the character it read, which is why the loop has no step of its
    // own.
    char32_t c = decode_utf8_lossy(name, i);
    if (c >= 0x20 && c <= 0x7E) {
      // The run must be written before the ASCII character, or the two would swap places in the
      // name.
      close_run(out, run);
      if (c == '&') out += "&-";
      else out += static_cast<char>(c);
    } else if (c > 0xFFFF) {
      char32_t v = c - 0x10000;
      run.push_back(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      run.push_back(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      run.push_back(static_cast<std::uint16_t>(c));
    }
  }
  close_run(out, run);
  return out;
}

std::string decode_mailbox_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t amp = name.find('&', i);
    if (amp == std::string_view::npos) {
      out += name.substr(i);
      break;
    }
    out += name.substr(i, amp - i);
    std::size_t dash = name.find('-', amp + 1);
    // A "&" without a closing "-" starts no segment, so the rest of the name is taken literally.
    if (dash == std::string_view::npos) {
      out += name.substr(amp);
      break;
    }
    std::string_view segment = name.substr(amp + 1, dash - amp - 1);
    if (segment.empty()) {
      out += '&';
    } else if (auto text = decode_segment(segment)) {
      out += *text;
    } else {
      out += name.substr(amp, dash - amp + 1);
    }
    i = dash + 1;
  }
  return out;
}

}  // namespace qdx::mail
