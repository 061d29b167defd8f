/*
 * Pins down how the value of a MIME body parameter is found and decoded. The first test runs
 * decode_parameter_value end to end, from a parameter list and a wanted name to UTF-8 text. The
 * other two take collect_rfc2231_parts and split_rfc2231_value on their own: which names count as
 * pieces of an extended value, and how charset, language and text are parted. The tests share no
 * state.
 */
#include "mail/mime/parameters.h"

#include <gtest/gtest.h>

namespace qdx::mail::mime {
namespace {

using imap::BodyParams;

TEST(ParameterValue, DecodesContinuationsCharsetsAndEncodedWords) {
  struct Row {
    const char* name;
    BodyParams params;
    const char* wanted;
    // An absent parameter is nullopt, which does not compare equal to an empty string.
    std::optional<std::string> out;
  };
  // Pieces are joined as they stand in the list, not by number. With .txt ahead of
  // UTF-8''%E2%82%AC, the text before the first quote becomes .txtUTF-8, so .txt is lost in the
  // charset name and just the euro sign remains. Some literals are split before a plain e because
  // a hex escape would take it in as a digit.
  const Row rows[] = {
      {"continuation with charset", {{"filename*0*", "UTF-8''%E2%82%AC"}, {"filename*1", ".txt"}}, "filename",
       "\xE2\x82\xAC.txt"},
      {"continuations joined in list order, unknown charset piece",
       {{"filename*1", ".txt"}, {"filename*0*", "UTF-8''%E2%82%AC"}}, "filename", "\xE2\x82\xAC"},
      {"extended value wins over the plain one", {{"filename", "plain.txt"}, {"filename*", "UTF-8''%C3%A4.txt"}},
       "filename", "\xC3\xA4.txt"},
      {"continuations without * are not decoded", {{"filename*0", "100%25 "}, {"filename*1", "=?x?Q?y?="}},
       "filename", "100%25 =?x?Q?y?="},
      {"charset and language", {{"filename*", "iso-8859-1'de'Gr%FC%DFe"}}, "filename", "Gr\xC3\xBC\xC3\x9F" "e"},
      {"empty charset is utf-8", {{"filename*", "''%C3%A4"}}, "filename", "\xC3\xA4"},
      {"one quote: no charset piece", {{"filename*", "a'b%41"}}, "filename", "a'bA"},
      {"percent without two hex digits stays", {{"filename*", "utf-8''100%%zz%4"}}, "filename", "100%%zz%4"},
      {"name matched in any case", {{"FILENAME*", "utf-8''x"}, {"Name", "y"}}, "name", "y"},
      {"not a continuation name", {{"filename*x", "bad"}, {"filename", "good"}}, "filename", "good"},
      {"first plain parameter of the name", {{"name", "a"}, {"name", "b"}}, "name", "a"},
      {"two words, blank between dropped", {{"name", "=?UTF-8?B?w6Rw?= =?UTF-8?Q?fel.txt?="}}, "name",
       "\xC3\xA4pfel.txt"},
      {"Q word in latin-1", {{"name", "=?iso-8859-1?Q?Gr=FC=DFe?="}}, "name", "Gr\xC3\xBC\xC3\x9F" "e"},
      {"Q word ends in a blank", {{"name", "=?utf-8?Q?Bericht_?="}}, "name", "Bericht "},
      {"lone =? stays", {{"name", "a=?b"}}, "name", "a=?b"},
      {"word without end stays", {{"name", "x =?utf-8?Q?abc"}}, "name", "x =?utf-8?Q?abc"},
      {"base64 that does not decode gives nothing", {{"name", "Anhang=?utf-8?B?Q=QQQQ?=.pdf"}}, "name",
       "Anhang.pdf"},
      {"text around words kept", {{"name", "Re: =?utf-8?Q?a?= b"}}, "name", "Re: a b"},
      {"language suffix on the charset", {{"name", "=?utf-8*de?Q?=C3=A4?="}}, "name", "\xC3\xA4"},
      {"unknown charset read as UTF-8", {{"name", "=?x-unbekannt?Q?caf=C3=A9_caf=E9?="}}, "name",
       "caf\xC3\xA9 caf\xEF\xBF\xBD"},
      {"Outlook: windows-1252 Q word", {{"name", "=?Windows-1252?Q?Rechnung_M=E4rz.pdf?="}}, "name",
       "Rechnung M\xC3\xA4rz.pdf"},
      {"Gmail: base64 word", {{"name", "=?UTF-8?B?UmVjaG51bmcgTcOkcnoucGRm?="}}, "name", "Rechnung M\xC3\xA4rz.pdf"},
      {"raw 8-bit value comes out as UTF-8", {{"filename", "caf\xE9.txt"}}, "filename", "caf\xEF\xBF\xBD.txt"},
      {"raw 8-bit continuation comes out as UTF-8", {{"filename*0", "\xFF"}}, "filename", "\xEF\xBF\xBD"},
      {"no such parameter", {{"charset", "utf-8"}}, "name", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(decode_parameter_value(r.params, r.wanted), r.out) << r.name;
  // A missing parameter list is accepted and gives the same answer as a missing name.
  EXPECT_EQ(decode_parameter_value(std::nullopt, "name"), std::nullopt);
}

TEST(ParameterValue, Rfc2231PartNames) {
  struct Row {
    const char* param;
    bool part;
  };
  // After the name comes one *, then digits or none, then at most one more *. So filename*0* and
  // filename** pass, while filename*0*1 has text after its last * and filename*0x has a letter in
  // the number.
  const Row rows[] = {
      {"filename*", true},     {"filename*0", true},  {"filename*0*", true},   {"filename*12", true},
      {"FileName*3*", true},   {"filename**", true},  {"filename", false},     {"filename*x", false},
      {"filename*0x", false},  {"filename*0*1", false}, {"filenames*", false}, {"name*0", false},
  };
  for (const Row& r : rows) {
    BodyParams params = {{r.param, "v"}};
    EXPECT_EQ(collect_rfc2231_parts(params, "filename").size(), r.part ? 1u : 0u) << r.param;
  }
}

TEST(ParameterValue, SplitsAtTheFirstTwoQuotes) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_rfc2231_value("utf-8'de'abc"), (V{"utf-8", "de", "abc"}));
  // Only the first two quotes separate, so the text itself may hold more of them.
  EXPECT_EQ(split_rfc2231_value("a'b'c'd"), (V{"a", "b", "c'd"}));
  EXPECT_EQ(split_rfc2231_value("''x"), (V{"", "", "x"}));
  // Fewer than two quotes give fewer than three pieces, so a caller must look at the count before
  // it takes the third.
  EXPECT_EQ(split_rfc2231_value("a'b"), (V{"a", "b"}));
  EXPECT_EQ(split_rfc2231_value("abc"), (V{"abc"}));
}

}  // namespace
}  // namespace qdx::mail::mime
