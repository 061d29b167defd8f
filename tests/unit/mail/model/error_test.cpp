/*
 * Checks how mail errors are built and written as JSON, and how a failed connection is turned into
 * one. An errno value or error_code first becomes a TransportError with a category, a text and a
 * TLS mark; classify_io_error then maps that to a MailError with status 502 and kind tls or
 * connect. The classification table depends on rule order, so several rows carry two conflicting
 * hints on purpose.
 */
#include "mail/model/error.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>


namespace qdx::mail {
// Readable failures in gtest output.
void PrintTo(const MailError& e, std::ostream* os) {
  *os << e.status << " " << kind_word(e.kind) << " \"" << e.message << "\"";
  // Tests whether a value is set, not the number, so a wait of 0 is printed too.
  if (e.retry_after_ms) *os << " retry " << *e.retry_after_ms;
}
}  // namespace qdx::mail

namespace {

using qdx::net::IoCategory;
using qdx::mail::MailError;
using qdx::mail::MailErrorKind;
using qdx::net::TransportError;

// Also serves as a marker: in the classification table this text as the expected message means
// that the kind must be tls.
const std::string kTls = "Fehler beim Mailserver (TLS-Zertifikat des Posteingangsservers ungültig)";

// Spells out the wording here instead of calling unreachable_error, so a changed text in the code
// under test makes the tests fail.
std::string unreachable(const std::string& code) {
  return "Mailserver nicht erreichbar (" + code + ")";
}

TEST(MailError, UnknownRouteJsonIsExact) {
  MailError e = qdx::mail::unknown_route_error();
  EXPECT_EQ(e.status, 404);
  EXPECT_EQ(e.kind, MailErrorKind::unsupported);
  EXPECT_FALSE(e.retry_after_ms);
  // The error is moved away here, so its fields have to be checked before this line.
  EXPECT_EQ(qdx::mail::mail_error_to_json(std::move(e)).dump(),
            R"({"kind":"unsupported","message":"Unbekannter Aufruf","status":404})");
}

TEST(MailError, RetryKeyOnlyWhenSetAndSortedBetweenMessageAndStatus) {
  MailError e = qdx::mail::unreachable_error("ETIMEDOUT");
  // Zero is a set value and has to appear in the JSON; only an empty optional drops the key.
  e.retry_after_ms = 0;
  EXPECT_EQ(qdx::mail::mail_error_to_json(e).dump(),
            R"j({"kind":"connect","message":"Mailserver nicht erreichbar (ETIMEDOUT)",)j"
            R"j("retryAfterMs":0,"status":502})j");
  // The largest 64-bit unsigned number. It fits neither a signed 64-bit integer nor a double
  // exactly, so it shows that the value stays unsigned on its way through the JSON.
  e.retry_after_ms = 18446744073709551615ull;
  EXPECT_EQ(qdx::mail::mail_error_to_json(e)["retryAfterMs"].get<std::uint64_t>(),
            18446744073709551615ull);
  e.retry_after_ms.reset();
  EXPECT_FALSE(qdx::mail::mail_error_to_json(e).contains("retryAfterMs"));
}

TEST(MailError, EveryKindIsWrittenAsItsWord) {
  const char* expected[] = {"connect", "tls", "auth", "server", "bad", "unsupported"};
  // The cast ties the words to the numeric order of the enumerators: 0 is connect and 5 is
  // unsupported. Reordering the enum breaks this test even if every word is still right.
  for (int k = 0; k <= 5; ++k) {
    MailError e{500, static_cast<MailErrorKind>(k), "x", std::nullopt};
    auto j = qdx::mail::mail_error_to_json(e);
    ASSERT_TRUE(j["kind"].is_string());
    EXPECT_EQ(j["kind"], expected[k]);
    // Exactly kind, message and status; an unset retry time adds no fourth key.
    EXPECT_EQ(j.size(), 3u);
  }
}

TEST(MailError, BadRequestKeepsItsTextByteForByte) {
  const std::string text = "Entwurf liegt nicht im Ordner \u201eEntw\u00fcrfe\u201c";
  MailError e = qdx::mail::bad_request_error(text);
  EXPECT_EQ(e, (MailError{400, MailErrorKind::bad, text, std::nullopt}));
  // Reads the string back instead of comparing a dump, so JSON escaping plays no part in the
  // comparison.
  EXPECT_EQ(qdx::mail::mail_error_to_json(e)["message"].get<std::string>(), text);
}

TEST(MailError, UnreachableFillsTheCode) {
  EXPECT_EQ(qdx::mail::unreachable_error("ENOTFOUND"),
            (MailError{502, MailErrorKind::connect, unreachable("ENOTFOUND"), std::nullopt}));
}

TEST(MailTransportError, ClassificationRules) {
  struct Case {
    const char* what;
    // Rows that give only a text leave the category and the TLS mark at their defaults, so the
    // words of the text decide.
    TransportError error;
    std::string message;  // the TLS text means kind tls
  };
  // TLS hints come first, then the category, then the resolver words, and whatever matches nothing
  // ends as ECONNRESET. So "cannot resolve" with the category connection_refused gives
  // ECONNREFUSED, not ENOTFOUND. EAGAIN counts as a time-out because a socket with a receive time
  // limit reports it when the limit runs out.
  const std::vector<Case> cases = {
      {"refused", qdx::net::transport_error_from_errno(ECONNREFUSED), unreachable("ECONNREFUSED")},
      {"resolver text", {"failed to lookup address information: Name Or Service not known"},
       unreachable("ENOTFOUND")},
      {"no address", {"could not resolve to any address"}, unreachable("ENOTFOUND")},
      {"dns", {"DNS error"}, unreachable("ENOTFOUND")},
      {"no such host", {"no such host is known"}, unreachable("ENOTFOUND")},
      {"nodename", {"nodename nor servname provided"}, unreachable("ENOTFOUND")},
      {"receive time-out", qdx::net::transport_error_from_errno(EAGAIN), unreachable("ETIMEDOUT")},
      {"timed out", qdx::net::transport_error_from_errno(ETIMEDOUT), unreachable("ETIMEDOUT")},
      {"ENOENT", qdx::net::transport_error_from_errno(ENOENT), unreachable("ENOTFOUND")},
      {"no address available", qdx::net::transport_error_from_errno(EADDRNOTAVAIL),
       unreachable("ENOTFOUND")},
      {"reset", qdx::net::transport_error_from_errno(ECONNRESET), unreachable("ECONNRESET")},
      {"network unreachable", qdx::net::transport_error_from_errno(ENETUNREACH),
       unreachable("ECONNRESET")},
      {"host unreachable", qdx::net::transport_error_from_errno(EHOSTUNREACH),
       unreachable("ECONNRESET")},
      {"broken pipe", qdx::net::transport_error_from_errno(EPIPE), unreachable("ECONNRESET")},
      {"end of stream", {"unexpected end of file"}, unreachable("ECONNRESET")},
      {"certificate text", {"invalid peer certificate: UnknownIssuer"}, kTls},
      {"TLS layer", {"unknown issuer", IoCategory::other, true}, kTls},
      {"handshake eof", {"tls handshake eof"}, kTls},
      {"capital TLS", {"TLS alert"}, kTls},
      {"handshake word", {"HandShake failed"}, kTls},
      // Rule order: the TLS text wins over the category, the category over
      // the resolver words.
      {"tls text before category", {"tls timed out", IoCategory::timed_out, false}, kTls},
      {"tls flag before category", {"x", IoCategory::connection_refused, true}, kTls},
      {"category before words", {"cannot resolve", IoCategory::connection_refused, false},
       unreachable("ECONNREFUSED")},
      {"would block before words", {"dns", IoCategory::would_block, false},
       unreachable("ETIMEDOUT")},
      // Only A to Z are lower-cased: the Kelvin sign is no "k" here.
      {"non-ASCII capitals", {"HANDSHA\u212aE"}, unreachable("ECONNRESET")},
      {"empty", {}, unreachable("ECONNRESET")},
  };
  for (const Case& c : cases) {
    MailError e = qdx::mail::classify_io_error(c.error);
    EXPECT_EQ(e.message, c.message) << c.what;
    EXPECT_EQ(e.status, 502) << c.what;
    // The kind is derived from the expected message, so a row cannot state the two inconsistently.
    EXPECT_EQ(e.kind, c.message == kTls ? MailErrorKind::tls : MailErrorKind::connect) << c.what;
    EXPECT_FALSE(e.retry_after_ms) << c.what;
  }
}

TEST(MailTransportError, CategoriesFromNumbersAndCodes) {
  EXPECT_EQ(qdx::net::io_category_from_errno(EWOULDBLOCK), IoCategory::would_block);
  EXPECT_EQ(qdx::net::io_category_from_errno(EIO), IoCategory::other);
  EXPECT_EQ(qdx::net::transport_error_from_errno(ECONNREFUSED).text,
            std::system_category().message(ECONNREFUSED));

  // make_error_code yields codes of the generic category, while the check after these three uses
  // the system category. Both have to lead to the same IoCategory.
  auto from = [](std::errc e) { return qdx::net::transport_error_from_code(std::make_error_code(e)); };
  EXPECT_EQ(from(std::errc::connection_refused).category, IoCategory::connection_refused);
  EXPECT_EQ(from(std::errc::timed_out).category, IoCategory::timed_out);
  EXPECT_EQ(from(std::errc::connection_reset).category, IoCategory::connection_reset);
  EXPECT_EQ(qdx::net::transport_error_from_code(std::error_code(ETIMEDOUT, std::system_category()))
                .category,
            IoCategory::timed_out);

  // A foreign category counts as other and carries its message.
  struct Foreign : std::error_category {
    const char* name() const noexcept override { return "foreign"; }
    std::string message(int) const override { return "boom"; }
  };
  // An error_code keeps a pointer to its category and categories are compared by address, so this
  // one object has to outlive the codes made from it.
  static const Foreign foreign;
  // The number is that of a refused connection on purpose: outside the standard categories it must
  // not be read as an errno value.
  TransportError t = qdx::net::transport_error_from_code(std::error_code(ECONNREFUSED, foreign));
  EXPECT_EQ(t.category, IoCategory::other);
  EXPECT_EQ(t.text, "boom");
  EXPECT_FALSE(t.tls_layer);
}

}  // namespace
