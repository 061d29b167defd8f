/*
 * Picks a decoder from a charset label and a possible byte-order mark, then turns the bytes into
 * UTF-8. decode_charset dispatches: find_encoding maps the label to an Encoding, whose numeric
 * value also selects the row of kSingleByte and the entry of kNames, so the enum's order matters
 * here. Apart from UTF-8 and the replacement encoding, the decoders collect their text in an Out
 * and keep pending bytes in locals or in a codec passed by value, so calls share nothing but
 * constant tables. A table value of 0 means no character and ends up as U+FFFD.
 */
#include "mail/mime/charset.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/unicode_text.h"
#include "mail/mime/charset_tables.h"

namespace qdx::mail::mime {
namespace {

using tables::Encoding;

constexpr char32_t kReplacement = 0xFFFD;

// Each decoder below follows the standard's algorithm of the same name.
// "Restoring" bytes to the input means stepping the cursor back: the bytes
// restored are always the last ones read.

class Out {
 public:
  // The reserve of one and a half times the input fits two-byte codes that become three UTF-8
  // bytes. It is only a hint: the string still grows when more is needed.
  explicit Out(std::size_t size_hint) { s_.reserve(size_hint + size_hint / 2); }
  // Takes bytes below 0x80 only; a higher byte appended raw would make the output invalid UTF-8.
  void ascii(std::uint8_t b) { s_.push_back(static_cast<char>(b)); }
  void put(char32_t cp) { append_utf8(s_, cp); }
  void error() { append_utf8(s_, kReplacement); }
  // Moves the text out, so this is the last call on an Out.
  std::string take() { return std::move(s_); }

 private:
  std::string s_;
};

// The cast keeps bytes from 0x80 up positive where char is signed; the range checks and index
// arithmetic below depend on that.
std::uint8_t byte_at(std::string_view in, std::size_t i) { return static_cast<std::uint8_t>(in[i]); }

std::string decode_single_byte(std::string_view in, Encoding e) {
  // The row is the distance from the first single-byte encoding, so `e` must lie between
  // kFirstSingleByte and kLastSingleByte; decode_charset checks this before it calls.
  const char16_t* row = tables::kSingleByte[std::size_t(e) - std::size_t(tables::kFirstSingleByte)];
  Out out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint8_t b = byte_at(in, i);
    if (b < 0x80) {
      out.ascii(b);
    } else if (char16_t cp = row[b - 0x80]) {
      out.put(cp);
    } else {
      out.error();
    }
  }
  return out.take();
}

// Returns 0 for a pointer without a character, which the caller turns into an error.
char32_t gb18030_ranges_code_point(std::uint32_t pointer) {
  // The gap has to be refused here: the search below would otherwise stretch the last run over it.
  // The upper bound 1237575 gives exactly U+10FFFF, the last code point.
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  if (pointer == 7457) return 0xE7C7;
  // Above the gap the mapping is linear and needs no table. Bytes 90 30 81 30 give pointer 15 * 10
  // * 126 * 10 = 189000, hence U+10000.
  if (pointer >= 189000) return 0x10000 + pointer - 189000;
  const auto* begin = tables::kGb18030Ranges;
  const auto* end = begin + tables::kGb18030RangeCount;
  // Finds the first run that starts after the pointer; the run before it is the one that holds the
  // pointer.
  const auto* it = std::upper_bound(begin, end, pointer,
                                    [](std::uint32_t p, const tables::Gb18030Range& r) { return p < r.pointer; });
  --it;  // the first range starts at pointer 0
  return it->code_point + (pointer - it->pointer);
}

// Also GBK's decoder.
std::string decode_gb18030(std::string_view in) {
  Out out(in.size());
  // 0 means "not read yet". That is unambiguous because an accepted first or third byte is at
  // least 0x81 and a second at least 0x30.
  std::uint8_t first = 0, second = 0, third = 0;
  for (std::size_t i = 0; i < in.size();) {
    std::uint8_t b = byte_at(in, i++);
    // The longest pending prefix is tested first, since `first` stays set while `second` and
    // `third` are filled.
    if (third != 0) {
      if (b < 0x30 || b > 0x39) {
        // Only the first byte is given up as an error; the other three may start valid text of
        // their own, such as the ASCII digit in second place.
        i -= 3;  // second, third and this byte
        first = second = third = 0;
        out.error();
        continue;
      }
      // Mixed radix: the four bytes have 126, 10, 126 and 10 possible values, counted from 0x81,
      // 0x30, 0x81 and 0x30.
      std::uint32_t pointer = (((first - 0x81u) * 10 + (second - 0x30u)) * 126 + (third - 0x81u)) * 10 + (b - 0x30u);
      first = second = third = 0;
      if (char32_t cp = gb18030_ranges_code_point(pointer)) {
        out.put(cp);
      } else {
        out.error();
      }
      continue;
    }
    if (second != 0) {
      if (b >= 0x81 && b <= 0xFE) {
        third = b;
        continue;
      }
      i -= 2;  // second and this byte
      first = second = 0;
      out.error();
      continue;
    }
    if (first != 0) {
      if (b >= 0x30 && b <= 0x39) {
        second = b;
        continue;
      }
      std::uint8_t lead = first;
      first = 0;
      char32_t cp = 0;
      if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE))
        cp = tables::kGb18030[(lead - 0x81) * 190 + (b - (b < 0x7F ? 0x40 : 0x41))];
      if (cp != 0) {
        out.put(cp);
        continue;
      }
      // An ASCII byte after a bad lead is read again as itself, so a broken pair cannot swallow a
      // quote or a line end. A higher byte is consumed with its lead.
      if (b < 0x80) --i;
      out.error();
      continue;
    }
    if (b < 0x80) {
      out.ascii(b);
    } else if (b == 0x80) {
      out.put(0x20AC);
    } else if (b != 0xFF) {
      first = b;
    } else {
      out.error();
    }
  }
  // Input that ends inside a sequence gives one U+FFFD, however many bytes were pending.
  if (first != 0 || second != 0 || third != 0) out.error();
  return out.take();
}

// The lead/trail loop that Big5, EUC-JP, Shift_JIS and EUC-KR share. A
// `Codec` holds what differs: which bytes lead, the character of a byte
// that is neither ASCII nor a lead (`single`, false for none), and what a
// lead and its trail make (`pair`): Done, Bad (an ASCII trail is then read
// again), or a byte that leads the next pair (EUC-JP's three-byte codes).
enum class Pair : int { Bad = -1, Done = 0 };

// The codec is taken by value, so any state it keeps between pairs starts fresh with each call.
template <class Codec>
std::string decode_double_byte(std::string_view in, Codec codec) {
  Out out(in.size());
  std::uint8_t lead = 0;
  for (std::size_t i = 0; i < in.size();) {
    std::uint8_t b = byte_at(in, i++);
    if (lead != 0) {
      // The lead is cleared before the result is known; only a positive result, itself a byte
      // value, sets a new one.
      int next = static_cast<int>(codec.pair(std::exchange(lead, 0), b, out));
      if (next > 0) {
        lead = static_cast<std::uint8_t>(next);
      } else if (next < 0) {
        if (b < 0x80) --i;
        out.error();
      }
      continue;
    }
    if (b < 0x80) {
      out.ascii(b);
    } else if (codec.leads(b)) {
      lead = b;
    } else if (!codec.single(b, out)) {
      out.error();
    }
  }
  if (lead != 0) out.error();
  return out.take();
}

Pair put_or_bad(Out& out, char32_t cp) {
  if (cp == 0) return Pair::Bad;
  out.put(cp);
  return Pair::Done;
}

struct Big5 {
  static bool leads(std::uint8_t b) { return b >= 0x81 && b <= 0xFE; }
  static bool single(std::uint8_t, Out&) { return false; }
  static Pair pair(std::uint8_t l, std::uint8_t b, Out& out) {
    if (!((b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE))) return Pair::Bad;
    // 157 trails per lead: 0x40 to 0x7E give 0 to 62, and 0xA1 to 0xFE go on from 63. Bytes 88 62
    // give 7 * 157 + 34 = 1133, the first special case below.
    std::size_t pointer = (l - 0x81) * 157 + (b - (b < 0x7F ? 0x40 : 0x62));
    // The four codes that stand for a letter with a combining mark.
    switch (pointer) {
      case 1133: out.put(0x00CA), out.put(0x0304); return Pair::Done;
      case 1135: out.put(0x00CA), out.put(0x030C); return Pair::Done;
      case 1164: out.put(0x00EA), out.put(0x0304); return Pair::Done;
      case 1166: out.put(0x00EA), out.put(0x030C); return Pair::Done;
      default: return put_or_bad(out, tables::kBig5[pointer]);
    }
  }
};

struct EucJp {
  // Set between the 0x8F prefix and the end of the pair after it, to choose the JIS X 0212 table
  // for that pair.
  bool jis0212 = false;
  static bool leads(std::uint8_t b) { return b == 0x8E || b == 0x8F || (b >= 0xA1 && b <= 0xFE); }
  static bool single(std::uint8_t, Out&) { return false; }
  Pair pair(std::uint8_t l, std::uint8_t b, Out& out) {
    if (l == 0x8E && b >= 0xA1 && b <= 0xDF) return put_or_bad(out, 0xFF61 - 0xA1 + b);
    if (l == 0x8F && b >= 0xA1 && b <= 0xFE) {
      jis0212 = true;
      // Hands the second byte back as the next lead. For 8F A2 AF the first call returns A2, and
      // the second looks up pointer 94 + 14 = 108 in kJis0212.
      return Pair{b};
    }
    char32_t cp = 0;
    if (l >= 0xA1 && l <= 0xFE && b >= 0xA1 && b <= 0xFE) {
      std::size_t pointer = (l - 0xA1) * 94 + (b - 0xA1);
      cp = jis0212 ? tables::kJis0212[pointer] : tables::kJis0208[pointer];
    }
    // Reset before the result is returned, so that a failed three-byte code does not send the next
    // pair to the wrong table.
    jis0212 = false;
    return put_or_bad(out, cp);
  }
};

struct ShiftJis {
  static bool leads(std::uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
  static bool single(std::uint8_t b, Out& out) {
    if (b == 0x80) {
      out.put(0x80);
    } else if (b >= 0xA1 && b <= 0xDF) {
      out.put(0xFF61 - 0xA1 + b);
    } else {
      return false;
    }
    return true;
  }
  static Pair pair(std::uint8_t l, std::uint8_t b, Out& out) {
    if (!((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC))) return Pair::Bad;
    // The two lead ranges join without a gap: 0x9F gives 30 and 0xE0 gives 31. The trail offset
    // skips 0x7F in the same way.
    std::size_t pointer = (l - (l < 0xA0 ? 0x81 : 0xC1)) * 188 + (b - (b < 0x7F ? 0x40 : 0x41));
    // The user-defined area.
    if (pointer >= 8836 && pointer <= 10715) return put_or_bad(out, 0xE000 - 8836 + char32_t(pointer));
    return put_or_bad(out, tables::kJis0208[pointer]);
  }
};

struct EucKr {
  static bool leads(std::uint8_t b) { return b >= 0x81 && b <= 0xFE; }
  static bool single(std::uint8_t, Out&) { return false; }
  static Pair pair(std::uint8_t l, std::uint8_t b, Out& out) {
    if (b < 0x41 || b > 0xFE) return Pair::Bad;
    return put_or_bad(out, tables::kEucKr[(l - 0x81) * 190 + (b - 0x41)]);
  }
};

// `state` is what the next byte means; `output_state` is the character set last chosen by an
// escape, to which a failed escape returns. `output` is true from a valid escape until the next
// byte that is handled as text.
std::string decode_iso_2022_jp(std::string_view in) {
  enum class State : std::uint8_t { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
  Out out(in.size());
  State state = State::Ascii, output_state = State::Ascii;
  // Serves two purposes: the first byte of a character pair, and the "$" or "(" of an escape under
  // way.
  std::uint8_t lead = 0;
  bool output = false;
  std::size_t i = 0;
  for (;;) {
    bool end = i >= in.size();
    std::uint8_t b = end ? 0 : byte_at(in, i);
    // The loop ends only in the four states that return at the end of input. The other three leave
    // `i` in place or step back and switch to one of those, so a cut-off sequence reports its
    // error first.
    switch (state) {
      case State::Ascii:
      case State::Roman:
        if (end) return out.take();
        ++i;
        if (b == 0x1B) {
          state = State::EscapeStart;
          break;
        }
        output = false;
        if (state == State::Roman && b == 0x5C) {
          out.put(0x00A5);
        } else if (state == State::Roman && b == 0x7E) {
          out.put(0x203E);
        } else if (b <= 0x7F && b != 0x0E && b != 0x0F) {
          out.ascii(b);
        } else {
          out.error();
        }
        break;
      case State::Katakana:
        if (end) return out.take();
        ++i;
        if (b == 0x1B) {
          state = State::EscapeStart;
          break;
        }
        output = false;
        if (b >= 0x21 && b <= 0x5F) {
          out.put(0xFF61 - 0x21 + b);
        } else {
          out.error();
        }
        break;
      case State::LeadByte:
        if (end) return out.take();
        ++i;
        if (b == 0x1B) {
          state = State::EscapeStart;
          break;
        }
        output = false;
        if (b >= 0x21 && b <= 0x7E) {
          lead = b;
          state = State::TrailByte;
        } else {
          out.error();
        }
        break;
      case State::TrailByte:
        if (end) {
          state = State::LeadByte;  // and the end is seen once more there
          out.error();
          break;
        }
        ++i;
        if (b == 0x1B) {
          state = State::EscapeStart;
          out.error();
          break;
        }
        state = State::LeadByte;
        if (b >= 0x21 && b <= 0x7E) {
          if (char16_t cp = tables::kJis0208[(lead - 0x21) * 94 + (b - 0x21)]) {
            out.put(cp);
            break;
          }
        }
        out.error();
        break;
      case State::EscapeStart:
        if (!end && (b == 0x24 || b == 0x28)) {
          ++i;
          lead = b;
          state = State::Escape;
          break;
        }
        output = false;  // the byte is read again in the output state
        state = output_state;
        out.error();
        break;
      case State::Escape: {
        std::uint8_t l = lead;
        lead = 0;
        std::optional<State> next;
        if (!end) {
          if (l == 0x28 && b == 0x42) next = State::Ascii;
          else if (l == 0x28 && b == 0x4A) next = State::Roman;
          else if (l == 0x28 && b == 0x49) next = State::Katakana;
          else if (l == 0x24 && (b == 0x40 || b == 0x42)) next = State::LeadByte;
        }
        if (next) {
          ++i;
          state = output_state = *next;
          bool was_output = output;
          output = true;
          // Two escapes in a row are an error.
          if (was_output) out.error();
          break;
        }
        // Only the ESC becomes U+FFFD. In the Ascii state, ESC ( X therefore gives U+FFFD followed
        // by "(X".
        --i;  // the lead ("$" or "(") is read again, then this byte
        output = false;
        state = output_state;
        out.error();
        break;
      }
    }
  }
}

std::string decode_utf16(std::string_view in, bool big_endian) {
  Out out(in.size());
  // Optional and not 0 for none, because 0 is an ordinary byte in UTF-16.
  std::optional<std::uint8_t> lead_byte;
  std::optional<char16_t> lead_surrogate;
  for (std::size_t i = 0; i < in.size();) {
    std::uint8_t b = byte_at(in, i++);
    if (!lead_byte) {
      lead_byte = b;
      continue;
    }
    char16_t unit = big_endian ? char16_t(*lead_byte << 8 | b) : char16_t(b << 8 | *lead_byte);
    lead_byte.reset();
    if (lead_surrogate) {
      char16_t high = *lead_surrogate;
      lead_surrogate.reset();
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Ten bits come from each half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        out.put(0x10000 + ((char32_t(high) - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      // Both bytes of the unit go back, so a high surrogate followed by "A" gives U+FFFD and then
      // "A".
      i -= 2;  // this unit may start the next pair
      out.error();
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out.error();
    } else {
      out.put(unit);
    }
  }
  // A pending surrogate and an odd last byte together count as one error.
  if (lead_byte || lead_surrogate) out.error();
  return out.take();
}

std::string decode_x_user_defined(std::string_view in) {
  Out out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint8_t b = byte_at(in, i);
    if (b < 0x80) {
      out.ascii(b);
    } else {
      // Bytes 0x80 to 0xFF land on U+F780 to U+F7FF in the private use area, so each keeps a
      // distinct character.
      out.put(0xF780 + b - 0x80);
    }
  }
  return out.take();
}

std::optional<Encoding> find_encoding(std::string_view label) {
  constexpr std::string_view kAsciiSpace = "\t\n\f\r ";
  std::size_t b = label.find_first_not_of(kAsciiSpace);
  if (b == std::string_view::npos) return std::nullopt;
  label = label.substr(b, label.find_last_not_of(kAsciiSpace) - b + 1);
  // No label is longer than 19 bytes; a longer text is not copied.
  if (label.size() > 32) return std::nullopt;
  std::string key = to_ascii_lower(label);
  const auto* begin = tables::kLabels;
  const auto* end = begin + tables::kLabelCount;
  // Binary search over lower-case names, hence the lowered key; it finds the first name not below
  // the key, which still has to be compared for equality.
  const auto* it = std::lower_bound(begin, end, std::string_view(key),
                                    [](const tables::Label& l, std::string_view k) { return l.name < k; });
  if (it == end || it->name != key) return std::nullopt;
  return it->encoding;
}

// Indexed by Encoding, so the names must stand in the enum's order. The assertion below checks
// their number, not their order.
constexpr std::string_view kNames[] = {
    "utf-8", "ibm866", "iso-8859-2", "iso-8859-3", "iso-8859-4", "iso-8859-5", "iso-8859-6", "iso-8859-7",
    "iso-8859-8", "iso-8859-8-i", "iso-8859-10", "iso-8859-13", "iso-8859-14", "iso-8859-15", "iso-8859-16",
    "koi8-r", "koi8-u", "macintosh", "windows-874", "windows-1250", "windows-1251", "windows-1252",
    "windows-1253", "windows-1254", "windows-1255", "windows-1256", "windows-1257", "windows-1258",
    "x-mac-cyrillic", "gbk", "gb18030", "big5", "euc-jp", "iso-2022-jp", "shift_jis", "euc-kr",
    "replacement", "utf-16be", "utf-16le", "x-user-defined",
};
static_assert(std::size(kNames) == std::size_t(Encoding::XUserDefined) + 1);

}  // namespace

std::optional<std::string_view> charset_encoding_name(std::string_view label) {
  auto e = find_encoding(label);
  if (!e) return std::nullopt;
  return kNames[std::size_t(*e)];
}

std::string decode_charset(std::string_view bytes, std::string_view label) {
  Encoding e = find_encoding(label).value_or(Encoding::Utf8);
  // The mark is checked after the label so that it can replace the label's choice, even the
  // replacement encoding. It is cut off here because the decoders would write it out as U+FEFF.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    e = Encoding::Utf8;
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFE\xFF")) {
    e = Encoding::Utf16Be;
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFF\xFE")) {
    e = Encoding::Utf16Le;
    bytes.remove_prefix(2);
  }
  // Relies on the single-byte encodings being contiguous in the enum; after this line the switch's
  // default is left with UTF-8 alone.
  if (e >= tables::kFirstSingleByte && e <= tables::kLastSingleByte) return decode_single_byte(bytes, e);
  switch (e) {
    case Encoding::Gbk:
    case Encoding::Gb18030: return decode_gb18030(bytes);
    case Encoding::Big5: return decode_double_byte(bytes, Big5{});
    case Encoding::EucJp: return decode_double_byte(bytes, EucJp{});
    case Encoding::Iso2022Jp: return decode_iso_2022_jp(bytes);
    case Encoding::ShiftJis: return decode_double_byte(bytes, ShiftJis{});
    case Encoding::EucKr: return decode_double_byte(bytes, EucKr{});
    // Charsets that let text hide as ASCII (ISO-2022-KR, HZ): the whole
    // content is one replacement character, never a guess.
    case Encoding::Replacement: return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    case Encoding::Utf16Be: return decode_utf16(bytes, true);
    case Encoding::Utf16Le: return decode_utf16(bytes, false);
    case Encoding::XUserDefined: return decode_x_user_defined(bytes);
    // Each maximal ill-formed subpart is one U+FFFD, as the standard says.
    default: return utf8_lossy(bytes);
  }
}

}  // namespace qdx::mail::mime
