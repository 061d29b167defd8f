#include "mail/mime/header_writer.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace qdx::mail {
namespace {

using namespace std::chrono_literals;

TEST(HeaderWriter, EncodedWords) {
  struct Row {
    const char* name;
    std::string in, out;
  };
  std::string emoji;
  for (int i = 0; i < 12; ++i) emoji += "\xf0\x9f\x98\x80";  // 48 bytes of 4-byte characters
  std::string euros;
  for (int i = 0; i < 20; ++i) euros += "\xe2\x82\xac";  // 60 bytes of 3-byte characters
  const Row rows[] = {
      {"one short word", "ä", "=?utf-8?b?w6Q=?="},
      {"ill-formed UTF-8 replaced", "a\xff", "=?utf-8?b?Ye+/vQ==?="},
      // 45 bytes would cut no character, but 36 keeps the first word
      // without padding (a multiple of three of whole characters).
      {"four-byte characters: pieces of whole characters without padding", emoji,
       "=?utf-8?b?8J+YgPCfmIDwn5iA8J+YgPCfmIDwn5iA8J+YgPCfmIDwn5iA?= =?utf-8?b?8J+YgPCfmIDwn5iA?="},
      // GMime joins the payloads of neighbouring "b" words and lost all
      // behind a padded one: a character that no piece of a multiple of
      // three can end gets a "q" word.
      {"one byte before three-byte characters: no padding but at the end", "x" + euros,
       "=?utf-8?q?x?= =?utf-8?b?4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs?= "
       "=?utf-8?b?4oKs4oKs4oKs4oKs4oKs?="},
      {"a control in it", "\x08\xe2\x82\xac", "=?utf-8?b?COKCrA==?="},
  };
  for (const Row& r : rows) EXPECT_EQ(encode_words(r.in), r.out) << r.name;
}

TEST(HeaderWriter, Phrases) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"Anna Beispiel", "Anna Beispiel"},
      {"O'Neil", "O'Neil"},
      {"Beispiel, Anna", "\"Beispiel, Anna\""},
      {"J. Doe", "\"J. Doe\""},
      {"a  b", "\"a  b\""},
      {"=?utf-8?b?QQ==?=", "=?utf-8?b?PT91dGYtOD9iP1FRPT0/PQ==?="},
      {"Jörg", "=?utf-8?b?SsO2cmc=?="},
  };
  for (const Row& r : rows) EXPECT_EQ(encode_phrase(r.in), r.out) << r.in;
}

TEST(HeaderWriter, Folding) {
  struct Row {
    const char* name;
    std::string value;
    bool structured;
    std::string out;
  };
  const std::string words = "eins zwei drei vier fuenf sechs sieben acht neun zehn elf zwoelf";
  const Row rows[] = {
      {"short value unchanged", "a b", true, "a b"},
      {"fold before the blank that crosses 78", words + " vierzehn", false,
       words + "\r\n vierzehn"},
      {"never inside a quoted string", "\"" + words + " vierzehn\" <a@b>", true,
       "\"" + words + " vierzehn\"\r\n <a@b>"},
      {"unstructured: a quote is only a character", "\"" + words + " vierzehn", false,
       "\"" + words + "\r\n vierzehn"},
      {"no line of blanks only", std::string(70, 'x') + "     y", false, std::string(70, 'x') + "    \r\n y"},
  };
  for (const Row& r : rows) EXPECT_EQ(fold_value("Subject", r.value, r.structured), r.out) << r.name;
  EXPECT_EQ(fold_tokens("To", {std::string(70, 'a') + ",", "b@c"}), std::string(70, 'a') + ",\r\n b@c");
}

TEST(HeaderWriter, Date) {
  EXPECT_EQ(format_mail_date(std::chrono::system_clock::time_point(1709733429s)), "Wed, 06 Mar 2024 13:57:09 +0000");
  EXPECT_EQ(format_mail_date(std::chrono::system_clock::time_point(0s)), "Thu, 01 Jan 1970 00:00:00 +0000");
}

}  // namespace
}  // namespace qdx::mail
