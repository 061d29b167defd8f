// The answer writer: the same text as dump(), and a big plain string
// member framed in its own buffer.
#include <gtest/gtest.h>

#include <string>

#include "base/json_text.h"

namespace qdx {
namespace {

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
    EXPECT_EQ(write_json_text(Json(c)), want) << want.substr(0, 40);
  }
}

TEST(JsonText, FramesABigStringInItsOwnBuffer) {
  std::string text(1 << 20, 'Q');
  text.reserve(text.size() + 64);
  const char* buffer = text.data();
  Json answer = Json::object();
  answer["contentBase64"] = std::move(text);
  std::string out = write_json_text(std::move(answer));
  EXPECT_EQ(out.data(), buffer) << "copied instead of framed in place";
  EXPECT_EQ(out.substr(0, 18), "{\"contentBase64\":\"");
  EXPECT_EQ(out.size(), (1u << 20) + 20);
}

}  // namespace
}  // namespace qdx
