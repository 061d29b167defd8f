// The data behind decode_charset: the WHATWG label table and the decoding
// indexes of its legacy encodings. The arrays live in charset_tables.cpp,
// which tools/gen-charset-tables.py writes; only charset.cpp reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qdx::mail::mime::tables {

// In the standard's order; the single-byte ones are contiguous so that
// their index is the row of kSingleByte.
enum class Encoding : std::uint8_t {
  Utf8,
  Ibm866,
  Iso8859_2,
  Iso8859_3,
  Iso8859_4,
  Iso8859_5,
  Iso8859_6,
  Iso8859_7,
  Iso8859_8,
  Iso8859_8I,
  Iso8859_10,
  Iso8859_13,
  Iso8859_14,
  Iso8859_15,
  Iso8859_16,
  Koi8R,
  Koi8U,
  Macintosh,
  Windows874,
  Windows1250,
  Windows1251,
  Windows1252,
  Windows1253,
  Windows1254,
  Windows1255,
  Windows1256,
  Windows1257,
  Windows1258,
  XMacCyrillic,
  Gbk,
  Gb18030,
  Big5,
  EucJp,
  Iso2022Jp,
  ShiftJis,
  EucKr,
  Replacement,
  Utf16Be,
  Utf16Le,
  XUserDefined,
};

inline constexpr auto kFirstSingleByte = Encoding::Ibm866;
inline constexpr auto kLastSingleByte = Encoding::XMacCyrillic;
inline constexpr std::size_t kSingleByteCount =
    std::size_t(kLastSingleByte) - std::size_t(kFirstSingleByte) + 1;

struct Label {
  std::string_view name;  // lower case, as the standard lists it
  Encoding encoding;
};
// Sorted by name (byte order) for binary search.
extern const Label kLabels[];
extern const std::size_t kLabelCount;

// Bytes 0x80..0xFF of each single-byte encoding; 0 where the byte maps to
// nothing (a decoding error).
extern const char16_t kSingleByte[kSingleByteCount][128];

// Pointer -> code point; 0 where the index has no entry.
inline constexpr std::size_t kJis0208Size = 11280;   // Shift_JIS lead 0x81..0xFC x 188
inline constexpr std::size_t kJis0212Size = 94 * 94;
inline constexpr std::size_t kEucKrSize = 126 * 190;
inline constexpr std::size_t kBig5Size = 126 * 157;
inline constexpr std::size_t kGb18030Size = 126 * 190;
extern const char16_t kJis0208[kJis0208Size];
extern const char16_t kJis0212[kJis0212Size];
extern const char16_t kEucKr[kEucKrSize];
extern const char32_t kBig5[kBig5Size];
extern const char16_t kGb18030[kGb18030Size];

// Four-byte gb18030 sequences below U+10000: runs of consecutive pointers
// mapping to consecutive code points, sorted by pointer. A pointer belongs
// to the last run that starts at or before it.
struct Gb18030Range {
  std::uint32_t pointer;
  char16_t code_point;
};
extern const Gb18030Range kGb18030Ranges[];
extern const std::size_t kGb18030RangeCount;

}  // namespace qdx::mail::mime::tables
