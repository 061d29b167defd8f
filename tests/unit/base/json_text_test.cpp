// The answer writer: the same text as dump(), and a big plain string
// member framed in its own buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_text.h"

namespace qdx {
namespace {

// Compares write_json_text with dump for values that can and cannot be framed as they stand: one
// condition at a time is changed from the first case, a single large plain string member. The
// output must not show which way was taken.
TEST(JsonText, WritesWhatDumpWrites) {
  const std::string big(100'000, 'A');
  const Json cases[] = {
      Json{{"contentBase64", big}},
      Json{{"contentBase64", big + "\""}},             // needs escaping
      Json{{"contentBase64", big + "\xc3"}},           // ill-formed UTF-8: replaced
      Json{{"contentBase64", "QUJD"}},                 // small
      Json{{"a", big}, {"b", 1}},                      // two members
      Json{{"k\"ey", big}},                            // the key is escaped all the same
      Json::array({big}),
      Json(nullptr),
  };
  for (const Json& c : cases) {
    std::string want = c.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Json(c) is a copy for the writer to consume, since the cases are const. The failure message
    // is cut to 40 bytes because some texts exceed 100000.
    EXPECT_EQ(write_json_text(Json(c)), want) << want.substr(0, 40);
  }
}

TEST(JsonText, FramesABigStringInItsOwnBuffer) {
  std::string text(1 << 20, 'Q');
  // The frame adds 20 bytes, 18 before the text and 2 after it. The spare 64 let the string grow
  // without a new allocation, which would change the address compared below.
  text.reserve(text.size() + 64);
  const char* buffer = text.data();
  Json answer = Json::object();
  // Moving a string of this length hands over its heap buffer, so the address noted above stays
  // the one to look for.
  answer["contentBase64"] = std::move(text);
  std::string out = write_json_text(std::move(answer));
  EXPECT_EQ(out.data(), buffer) << "copied instead of framed in place";
  EXPECT_EQ(out.substr(0, 18), "{\"contentBase64\":\"");
  EXPECT_EQ(out.size(), (1u << 20) + 20);
}

TEST(JsonText, ParseListsKeysGivenTwice) {
  using Keys = std::vector<RepeatedKey>;
  struct Row {
    const char* what;
    std::string text;
    // Each entry is the path to the enclosing object, with array positions as decimal text, and
    // then the key. Every occurrence after the first adds one, so three give two entries. A
    // repeated key also drops the entries below the value it replaces: in "a neighbour's repeats
    // stay", the second r removes r/m, keeps s/n and then adds r itself.
    Keys repeated;
  } rows[] = {
      {"none", R"({"a":1,"b":{"c":2},"d":[{"c":3}]})", {}},
      {"at the top", R"({"a":1,"a":2})", {{{}, "a"}}},
      {"inside a member", R"({"request":{"method":"GET","url":"u","method":"POST"}})", {{{"request"}, "method"}}},
      {"inside an array", R"([{"x":1},{"x":1,"y":0,"x":2}])", {{{"1"}, "x"}}},
      {"deep", R"({"a":[0,[],{"b":{"k":1,"k":2}}]})", {{{"a", "2", "b"}, "k"}}},
      {"three times", R"({"k":1,"k":2,"k":3})", {{{}, "k"}, {{}, "k"}}},
      {"the same key in two objects", R"({"a":{"k":1},"b":{"k":2},"k":0})", {}},
      {"escapes are read first", R"({"key":1,"key":2})", {{{}, "key"}}},
      {"text order within an object", R"({"b":1,"a":1,"b":2,"a":2})", {{{}, "b"}, {{}, "a"}}},
      {"a replaced value's own repeats go with it", R"({"r":{"m":1,"m":2},"r":{"m":3}})", {{{}, "r"}}},
      {"the kept value's repeats stay", R"({"r":{"m":1},"r":{"m":2,"m":3}})", {{{}, "r"}, {{"r"}, "m"}}},
      {"a kept entry before a dropped one", R"({"a":1,"a":2,"r":{"m":1,"m":2},"r":0})", {{{}, "a"}, {{}, "r"}}},
      {"a neighbour's repeats stay", R"({"r":{"m":1,"m":2},"s":{"n":1,"n":2},"r":0})", {{{"s"}, "n"}, {{}, "r"}}},
      {"replaced twice", R"({"r":{"m":1,"m":2},"r":{"m":3,"m":4},"r":{"m":5,"m":6}})",
       {{{}, "r"}, {{}, "r"}, {{"r"}, "m"}}},
      {"a replaced value inside a replaced value", R"({"a":{"b":{"c":1,"c":2},"b":{"c":3,"c":4}},"a":{"z":1}})",
       {{{}, "a"}}},
      {"records of an array", R"([{"r":{"m":1,"m":1},"r":1},{"r":{"m":1,"m":1}}])", {{{"0"}, "r"}, {{"1", "r"}, "m"}}},
      {"no object at all", R"("x")", {}},
  };
  for (const Row& r : rows) {
    ParsedJson p = parse_json_text(r.text);
    // The plain parser serves as the reference for the value, so listing repeats must not change
    // what is read.
    EXPECT_EQ(p.value, Json::parse(r.text)) << r.what << ": the last value of a key is kept";
    EXPECT_EQ(p.repeated, r.repeated) << r.what;
  }
  // Broken or empty text gives a discarded value, not an exception, even where a key was already
  // repeated before the text breaks off.
  for (const char* broken : {"{", R"({"a":1,"a")", R"({"a":1,"a":2)", "[1,", ""})
    EXPECT_TRUE(parse_json_text(broken).value.is_discarded()) << broken;
}

}  // namespace
}  // namespace qdx
