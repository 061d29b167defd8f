/*
 * Checks that decode_html_entity turns an entity name, given without "&" and ";", into UTF-8 text.
 */
#include "mail/mime/html_entities.h"

#include <gtest/gtest.h>

namespace qdx::mail::mime {
namespace {

TEST(HtmlEntities, TwoFixedTablesCaseSensitive) {
  struct Row {
    const char* name;
    std::optional<std::string> text;
  };
  // Case is part of the name: OElig and oelig are two characters, while EACUTE and AMP are none.
  // Numeric references such as #228 give nothing here, the same as unknown and empty names.
  const Row rows[] = {
      {"amp", "&"},
      {"nbsp", " "},  // a plain blank, not U+00A0
      {"shy", "\xC2\xAD"},
      {"euro", "\xE2\x82\xAC"},
      {"bdquo", "\xE2\x80\x9E"},
      {"OElig", "\xC5\x92"},
      {"oelig", "\xC5\x93"},
      {"Agrave", "\xC3\x80"},  // first Latin-1 letter
      {"Auml", "\xC3\x84"},
      {"times", "\xC3\x97"},
      {"szlig", "\xC3\x9F"},
      {"Eacute", "\xC3\x89"},
      {"eacute", "\xC3\xA9"},
      {"divide", "\xC3\xB7"},
      {"yuml", "\xC3\xBF"},  // last
      {"EACUTE", std::nullopt},
      {"AMP", std::nullopt},
      {"hearts", std::nullopt},
      {"#228", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(decode_html_entity(r.name), r.text) << r.name;
}

}  // namespace
}  // namespace qdx::mail::mime
