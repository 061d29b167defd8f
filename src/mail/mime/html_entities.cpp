/*
 * Looks an entity name up in two constant tables, first by stored code point, then by position in
 * the Latin-1 list, and returns the character as UTF-8. Comparison is exact, since names such as
 * "Auml" and "auml" differ only in case.
 */
#include "mail/mime/html_entities.h"

#include <iterator>
#include <utility>

#include "base/unicode_text.h"

namespace qdx::mail::mime {
namespace {

// Each entry carries its own code point, so the order here is free.
constexpr std::pair<std::string_view, char32_t> kCommon[] = {
    {"amp", 0x26},      {"lt", 0x3C},      {"gt", 0x3E},      {"quot", 0x22},    {"apos", 0x27},
    {"nbsp", 0x20},     {"euro", 0x20AC},  {"ndash", 0x2013}, {"mdash", 0x2014}, {"bdquo", 0x201E},
    {"ldquo", 0x201C},  {"rdquo", 0x201D}, {"sbquo", 0x201A}, {"lsquo", 0x2018}, {"rsquo", 0x2019},
    {"hellip", 0x2026}, {"bull", 0x2022},  {"shy", 0xAD},     {"copy", 0xA9},    {"reg", 0xAE},
    {"trade", 0x2122},  {"middot", 0xB7},  {"laquo", 0xAB},   {"raquo", 0xBB},   {"sect", 0xA7},
    {"deg", 0xB0},      {"para", 0xB6},    {"iexcl", 0xA1},   {"iquest", 0xBF},  {"cent", 0xA2},
    {"pound", 0xA3},    {"yen", 0xA5},     {"micro", 0xB5},   {"plusmn", 0xB1},  {"frac12", 0xBD},
    {"frac14", 0xBC},   {"frac34", 0xBE},  {"sup2", 0xB2},    {"sup3", 0xB3},    {"ordf", 0xAA},
    {"ordm", 0xBA},     {"oelig", 0x153},  {"OElig", 0x152},
};
static_assert(std::size(kCommon) == 43);

// U+00C0 + position.
constexpr std::string_view kLatin1[] = {
    "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",
    "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde",
    "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave",
    "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",
    "igrave", "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",
    "divide", "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};
// Position is the value here: "szlig" at index 31 gives 0xC0 + 31 = U+00DF. A name left out would
// shift all those after it, which the count catches; two names swapped would pass unnoticed.
static_assert(std::size(kLatin1) == 64);

std::string utf8_of(char32_t cp) {
  std::string s;
  append_utf8(s, cp);
  return s;
}

}  // namespace

std::optional<std::string> decode_html_entity(std::string_view name) {
  for (const auto& [n, cp] : kCommon)
    if (n == name) return utf8_of(cp);
  for (std::size_t i = 0; i < std::size(kLatin1); ++i)
    if (kLatin1[i] == name) return utf8_of(0xC0 + char32_t(i));
  // An unknown name gives nothing, which leaves it to the caller what to show in its place.
  return std::nullopt;
}

}  // namespace qdx::mail::mime
