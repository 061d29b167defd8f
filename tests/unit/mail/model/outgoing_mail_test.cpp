/*
 * Tests the reader that turns JSON into an OutgoingMail, in its object form with named keys and in
 * its array form with sixteen places. Accepted input is compared as whole records, refused input
 * by its exact error text. Addresses and attachments inside a mail may take either form too,
 * independently of the mail around them.
 */
#include "mail/model/outgoing_mail.h"

#include <string>

#include <gtest/gtest.h>

namespace qdx::mail {
namespace {

using nlohmann::json;

// Keeps only the error text; tests that look at the mail call the reader directly.
std::string read_error(const json& v) {
  auto r = read_outgoing_mail(v);
  return r ? "ok" : r.error();
}

// An array of n elements, each null except subject and body (texts) and
// the lists and flags (their empty forms).
json mail_array(std::size_t n) {
  json a = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    // Lists sit at places 0 to 2, 8 and 15, texts at 3 and 4, flags at 9 and 10. A null in one of
    // these would be refused for its type and hide the length error that the callers are after.
    if (i <= 2 || i == 8 || i == 15)
      a.push_back(json::array());
    else if (i == 3 || i == 4)
      a.push_back("");
    else if (i == 9 || i == 10)
      a.push_back(false);
    else
      a.push_back(nullptr);
  }
  return a;
}

TEST(OutgoingMailRead, SubjectAndBodyAloneGiveEmptyDefaults) {
  // Empty texts count as present. `sentPath` and the capitalised `Subject` are unknown keys, so
  // their numbers raise no type error.
  auto r = read_outgoing_mail(json{{"subject", ""}, {"body", ""}, {"sentPath", 5}, {"Subject", 1}});
  ASSERT_TRUE(r.ok()) << r.error();
  // Members not named here keep their defaults, so the comparison covers every other field as
  // well.
  EXPECT_EQ(*r, (OutgoingMail{.subject = "", .body = ""}));
}

TEST(OutgoingMailRead, FieldsAndNestedRecordsInBothForms) {
  // Keys are camelCase in the JSON and snake_case in the struct. The array form of an address is
  // name first, then address; in the object form the order is free, as replyAddresses shows.
  json v = json::parse(R"({
    "to": [{"name": "Anna", "address": "anna@example.org"}, ["", "b@example.org"]],
    "bcc": [], "subject": "Hallo", "body": "Text", "bodyHtml": null, "references": "<a@b> <c@d>",
    "attachments": [{"name": "a.txt", "contentBase64": "eA=="}, ["b.png", "image/png", "eQ==", "<img1>"]],
    "readReceipt": true, "messageId": "<m@x>", "from": ["Ich", "ich@example.org"], "importance": "high",
    "replyAddresses": [{"address": "r@example.org", "name": "R"}]})");
  auto r = read_outgoing_mail(v);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->to, (std::vector<WireAddress>{{"Anna", "anna@example.org"}, {"", "b@example.org"}}));
  EXPECT_TRUE(r->cc.empty());
  EXPECT_FALSE(r->body_html);
  EXPECT_EQ(r->references, "<a@b> <c@d>");
  ASSERT_EQ(r->attachments.size(), 2u);
  // The content stays Base64 text: reading does not decode it.
  EXPECT_EQ(r->attachments[0], (OutAttachment{"a.txt", std::nullopt, "eA==", std::nullopt}));
  EXPECT_EQ(r->attachments[1], (OutAttachment{"b.png", "image/png", "eQ==", "<img1>"}));
  EXPECT_TRUE(r->read_receipt);
  EXPECT_FALSE(r->confidential);
  EXPECT_EQ(r->message_id, "<m@x>");
  EXPECT_EQ(r->from, (WireAddress{"Ich", "ich@example.org"}));
  EXPECT_EQ(r->importance, "high");
  EXPECT_EQ(r->reply_addresses, (std::vector<WireAddress>{{"R", "r@example.org"}}));

  EXPECT_EQ(clone_address_list(r->to), r->to);
}

TEST(OutgoingMailRead, Refusals) {
  const json base = {{"subject", "s"}, {"body", "b"}};
  // Copies the valid base and sets one key, so the row's error can only come from that value.
  auto with = [&](const char* key, json value) {
    json v = base;
    v[key] = std::move(value);
    return v;
  };
  struct Row {
    const char* name;
    json value;
    std::string error;
  };
  // A list may be left out but may not be null, unlike an optional text such as bodyHtml. For
  // arrays the error names the first place that may not be missing: an empty array reports 3,
  // because the three recipient lists in front can default to empty and the subject cannot.
  const Row rows[] = {
      {"no mail at all", nullptr, "invalid type: null, expected struct OutgoingMail"},
      {"a string", "mail", "invalid type: string \"mail\", expected struct OutgoingMail"},
      {"body missing", json{{"subject", "s"}}, "missing field `body`"},
      {"subject named before body", json::object(), "missing field `subject`"},
      {"subject a number", json{{"subject", 5}, {"body", ""}}, "invalid type: integer `5`, expected a string"},
      {"null to", with("to", nullptr), "invalid type: null, expected a sequence"},
      {"null attachments", with("attachments", nullptr), "invalid type: null, expected a sequence"},
      {"null readReceipt", with("readReceipt", nullptr), "invalid type: null, expected a boolean"},
      {"recipient of one element", with("cc", json::array({json::array({"x"})})),
       "invalid length 1, expected struct WireAddress with 2 elements"},
      {"recipient of three elements", with("cc", json::array({json::array({"x", "y", "z"})})),
       "invalid length 3, expected fewer elements in array"},
      {"recipient without name", with("to", json::array({json{{"address", "a@b"}}})), "missing field `name`"},
      {"attachment without content", with("attachments", json::array({json{{"name", "a"}}})),
       "missing field `contentBase64`"},
      {"from of the wrong type", with("from", 3), "invalid type: integer `3`, expected struct WireAddress"},
      {"empty array", json::array(), "invalid length 3, expected struct OutgoingMail with 16 elements"},
      {"array of 4", mail_array(4), "invalid length 4, expected struct OutgoingMail with 16 elements"},
      {"array of 7", mail_array(7), "invalid length 7, expected struct OutgoingMail with 16 elements"},
      {"array of 11", mail_array(11), "invalid length 11, expected struct OutgoingMail with 16 elements"},
      {"array of 17", [] {
         // Starts from sixteen well-typed elements, so the extra one is the only fault.
         json a = mail_array(16);
         a.push_back(nullptr);
         return a;
       }(),
       "invalid length 17, expected fewer elements in array"},
  };
  for (const Row& row : rows) EXPECT_EQ(read_error(row.value), row.error) << row.name;
}

TEST(OutgoingMailRead, ArraysFromTwelveToSixteenElements) {
  // Twelve is the shortest array accepted and sixteen the full one; what follows place 11 may be
  // left out.
  for (std::size_t n : {12u, 16u}) {
    json a = mail_array(n);
    // Place 11 is messageId. It is the last element when n is 12, so this also shows that the end
    // of a short array is still read.
    a[11] = "<m@x>";
    auto r = read_outgoing_mail(a);
    ASSERT_TRUE(r.ok()) << n << ": " << r.error();
    EXPECT_EQ(r->message_id, "<m@x>");
    // With 12 elements from is absent, with 16 it is null, and both have to read as none.
    EXPECT_FALSE(r->from);
    EXPECT_TRUE(r->reply_addresses.empty());
  }
}

}  // namespace
}  // namespace qdx::mail
