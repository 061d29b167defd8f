// Secret arguments leave no readable copy in the call's argument object,
// and a secret text leaves none behind when it moves.
#include <gtest/gtest.h>

#include "trust/shared/secret_arg.h"

namespace {

namespace shell = qdx::shell;

using qdx::Call;
using qdx::trust::shared::SecretText;

// Reading a secret argument empties its entry in the payload but keeps the key, while ordinary
// arguments stay as they are. An absent optional argument is no error.
TEST(SecretArg, ArgumentObjectIsWiped) {
  shell::Invocation inv;
  inv.payload = shell::Json{{"pin", "123456"}, {"key", std::string(44, 'k')}, {"other", "stays"}};
  Call c(inv);
  SecretText key = qdx::trust::shared::secret_text_arg(c, "key");
  std::optional<SecretText> pin = qdx::trust::shared::opt_secret_text_arg(c, "pin");
  std::optional<SecretText> none = qdx::trust::shared::opt_secret_text_arg(c, "absent");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(key.view(), std::string(44, 'k'));
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->view(), "123456");
  EXPECT_FALSE(none);
  // A reference, not a copy: the check has to look at the very object the call was made from.
  const auto& args = std::get<shell::Json>(inv.payload);
  EXPECT_EQ(args["key"], "");
  EXPECT_EQ(args["pin"], "");
  EXPECT_EQ(args["other"], "stays");
}

// A number is refused, not converted, and the error names the argument without its value.
TEST(SecretArg, WrongTypeIsStillAnArgumentError) {
  shell::Invocation inv;
  inv.payload = shell::Json{{"pin", 1234}};
  Call c(inv);
  auto pin = qdx::trust::shared::opt_secret_text_arg(c, "pin");
  EXPECT_FALSE(pin);
  ASSERT_TRUE(c.error());
  EXPECT_NE(c.error()->find("invalid args `pin`"), std::string::npos) << *c.error();
  EXPECT_EQ(c.error()->find("1234"), std::string::npos) << "a PIN is never part of an error text";
}

TEST(SecretText, SourceAndMovedFromAreWiped) {
  std::string short_pin = "4711";  // inside the string object itself
  // Points at the characters themselves, so the wipe can be checked in place after the constructor
  // has taken the text.
  const char* inline_bytes = short_pin.data();
  SecretText a(short_pin);
  // The explicit length 4 is needed, as a view built from the literal alone would end at its first
  // zero byte.
  EXPECT_EQ(std::string_view(inline_bytes, 4), std::string_view("\0\0\0\0", 4));
  SecretText b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), "4711");
}

}  // namespace
