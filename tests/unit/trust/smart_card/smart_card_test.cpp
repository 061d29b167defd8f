// The three S/MIME card commands against SoftHSM2 through the p11-kit
// proxy (tokens from tests/peers/softhsm_tokens.sh), and the module search
// over its path list.
#include <stdlib.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "trust/smart_card/card_key.h"
#include "trust/smart_card/commands.h"
#include "trust/smart_card/module.h"
#include "trust/smart_card/return_values.h"
#include "unit/trust/command_call.h"

namespace {

namespace shell = qdx::shell;

namespace fs = std::filesystem;
using qdx::base64_decode;
using qdx::base64_encode;
using qdx::test::CommandRunner;
using shell::Json;

// The SoftHSM library itself, for the module search tests that go round the p11-kit proxy.
constexpr const char* kSoftHsm = "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so";

// A file that can't be opened gives an empty string, not an error. FakeCard::calls() relies on
// this when nothing has been logged, and the header test checks for it on its own.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One test person's certificate, both parsed and as the DER bytes it came from. The thumbprint is
// the name the card commands know it by.
struct Pem {
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::string der;
  std::string thumbprint;
};

// The tokens are made once for the whole suite and shared by its tests. PINs are cached per
// thumbprint outside the fixture, so a PIN accepted in one test can still be there in the next.
class SmartCard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test runs that go on at the same time out of each other's tokens.
    dir_ = new fs::path(fs::temp_directory_path() / ("qdx-card-" + std::to_string(::getpid())));
    std::string cmd = std::string("bash ") + QDX_TEST_PEERS + "/softhsm_tokens.sh " + dir_->string();
    // Only noted here; SetUp then fails each test with a message that names the tools the script
    // needs.
    ready_ = std::system(cmd.c_str()) == 0;
    ::setenv("SOFTHSM2_CONF", (*dir_ / "softhsm2.conf").c_str(), 1);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "softhsm_tokens.sh failed (softhsm2, opensc, openssl)"; }

  static Pem person(const std::string& who) {
    Pem p;
    p.der = read_file(*dir_ / (who + ".crt.der"));
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a pointer of its
    // own.
    const auto* d = reinterpret_cast<const unsigned char*>(p.der.data());
    p.cert.reset(d2i_X509(nullptr, &d, static_cast<long>(p.der.size())));
    p.thumbprint = qdx::trust::smart_card::certificate_thumbprint(p.der);
    return p;
  }
  // Checks a signature over a finished SHA-256 digest. EVP_PKEY_verify does not hash its input;
  // naming SHA-256 only tells it which DigestInfo to expect around the 32 bytes.
  static bool verifies(const Pem& p, const std::string& digest, const std::string& signature) {
    // Borrowed from the certificate: it must not be freed and is valid only while p.cert lives.
    EVP_PKEY* key = X509_get0_pubkey(p.cert.get());
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                     EVP_PKEY_CTX_free);
    return EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
           EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                           reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
  }
  // Encrypts to the person's public key, as the sender of a message would. The oaep digest is
  // passed for OAEP padding only; null leaves the OAEP settings alone.
  static std::string encrypt(const Pem& p, const std::string& plain, int padding, const EVP_MD* oaep = nullptr) {
    EVP_PKEY* key = X509_get0_pubkey(p.cert.get());
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                     EVP_PKEY_CTX_free);
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
    if (oaep) {
      // The label hash and the MGF1 hash are set to the same digest. The card must use this same
      // pair to decrypt.
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), oaep);
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), oaep);
    }
    std::size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
    // With no output buffer the call only reports the largest size needed. The second call writes
    // the data and sets len to the real length, to which the string is then cut.
    EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, plain.size());
    std::string out(len, '\0');
    EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, plain.size());
    out.resize(len);
    return out;
  }
  static std::string digest_of(const std::string& text) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    return std::string(reinterpret_cast<char*>(d), sizeof d);
  }
  // The signature's bytes from an "ok" answer.
  static std::string answer_bytes(const shell::Answer& a) {
    // Any other answer becomes its printed form in brackets, so a comparison with the expected
    // bytes shows what came back instead of throwing.
    if (a.kind != shell::Answer::Kind::Ok || !a.value.is_string()) return "(" + CommandRunner::show(a) + ")";
    return base64_decode(a.value.get<std::string>()).value_or("(not base64)");
  }
  // A null pin leaves the argument out of the call, while an empty string is sent as such.
  // PinCacheFlow needs to try both.
  shell::Answer sign(const std::string& thumbprint, const std::string& digest, Json pin = nullptr) {
    Json args{{"thumbprint", thumbprint}, {"digest", base64_encode(digest)}};
    if (!pin.is_null()) args["pin"] = pin;
    return run.call("smime_store_sign", args, std::chrono::seconds(60));
  }

  CommandRunner run{qdx::trust::smart_card::command_rows()};
  static fs::path* dir_;
  static bool ready_;
};
fs::path* SmartCard::dir_;
bool SmartCard::ready_;

// Certificates are counted by thumbprint, as one certificate may sit on several tokens and is then
// listed once for each.
TEST_F(SmartCard, ListSkipsTrustTokens) {
  auto a = run.call("smime_store_list", Json::object(), std::chrono::seconds(60));
  ASSERT_EQ(a.kind, shell::Answer::Kind::Ok) << CommandRunner::show(a);
  std::map<std::string, int> seen;
  for (const Json& e : a.value) {
    // Each entry has just the two fields der and thumbprint.
    ASSERT_EQ(e.size(), 2u);
    std::string der = base64_decode(e.at("der").get<std::string>()).value();
    std::string thumb = e.at("thumbprint").get<std::string>();
    // The thumbprint must match the listed bytes and be 40 lower-case hex digits, which is 20
    // bytes.
    EXPECT_EQ(thumb, qdx::trust::smart_card::certificate_thumbprint(der));
    EXPECT_EQ(thumb.size(), 40u);
    EXPECT_EQ(thumb.find_first_not_of("0123456789abcdef"), std::string::npos);
    ++seen[thumb];
  }
  EXPECT_EQ(seen[person("alice").thumbprint], 2) << "on two tokens, listed twice";
  EXPECT_EQ(seen[person("bob").thumbprint], 1) << "the copy on \"Trust Anchors\" is not listed";
  EXPECT_EQ(seen[person("carol").thumbprint], 1);
  // Two for alice and one each for bob and carol make four, so nothing else has slipped into the
  // list.
  EXPECT_EQ(a.value.size(), 4u);
}

// Walks one certificate's PIN through its life: asked for, given, reused, replaced by a wrong one
// and forgotten. The order matters, as each step builds on the cache the last one left, and the
// first needs a cache without alice's PIN.
TEST_F(SmartCard, PinCacheFlow) {
  Pem alice = person("alice");
  std::string digest = digest_of("hello");
  // Upper case names the same certificate; its PIN is cached in lower case.
  std::string upper = alice.thumbprint;
  // The cast matters because toupper is undefined for a negative char value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(CommandRunner::show(sign(upper, digest)), "err \"PIN\"");
  EXPECT_EQ(CommandRunner::show(sign(upper, digest, "")), "err \"PIN\"") << "an empty PIN is no PIN";
  EXPECT_TRUE(verifies(alice, digest, answer_bytes(sign(upper, digest, "1234"))));
  EXPECT_TRUE(qdx::trust::smart_card::pin_cached(alice.thumbprint));
  EXPECT_TRUE(verifies(alice, digest, answer_bytes(sign(alice.thumbprint, digest))));
  EXPECT_TRUE(verifies(alice, digest, answer_bytes(sign(alice.thumbprint, digest, "")))) << "cached PIN still used";
  // A PIN given with the call goes before the cached one, so 9999 is tried although 1234 is known
  // to work. The failure also drops the cached PIN, and the next call has to ask again.
  EXPECT_EQ(CommandRunner::show(sign(alice.thumbprint, digest, "9999")), "err \"PIN falsch\"");
  EXPECT_FALSE(qdx::trust::smart_card::pin_cached(alice.thumbprint));
  EXPECT_EQ(CommandRunner::show(sign(alice.thumbprint, digest)), "err \"PIN\"");
}

// Without a CKA_ID on the certificate, any private key of the token used to
// do; the key must be the one that belongs to the certificate.
TEST_F(SmartCard, CertificateWithoutIdUsesItsOwnKey) {
  std::string digest = digest_of("signed by the right key");
  for (const char* who : {"bob", "carol"}) {
    Pem p = person(who);
    // The signature is checked against the public key of this very certificate, so one made with
    // another key of the token fails here.
    EXPECT_TRUE(verifies(p, digest, answer_bytes(sign(p.thumbprint, digest, "1234")))) << who;
    std::string secret = "session key of " + std::string(who);
    // No pin is passed: the decryption lives on the one cached by the signature just above, and so
    // must come after it.
    auto a = run.call("smime_store_decrypt",
                      {{"thumbprint", p.thumbprint}, {"data", base64_encode(encrypt(p, secret, RSA_PKCS1_PADDING))},
                       {"padding", "pkcs1"}},
                      std::chrono::seconds(60));
    EXPECT_EQ(answer_bytes(a), secret) << who;
  }
}

TEST_F(SmartCard, Decrypt) {
  Pem alice = person("alice");
  const std::string secret(32, '\x5a');
  auto decrypt = [&](const std::string& data, const char* padding) {
    return run.call("smime_store_decrypt",
                    {{"thumbprint", alice.thumbprint}, {"data", base64_encode(data)}, {"padding", padding},
                     {"pin", "1234"}},
                    std::chrono::seconds(60));
  };
  EXPECT_EQ(answer_bytes(decrypt(encrypt(alice, secret, RSA_PKCS1_PADDING), "pkcs1")), secret);
  EXPECT_EQ(answer_bytes(decrypt(encrypt(alice, secret, RSA_PKCS1_OAEP_PADDING, EVP_sha1()), "oaep-sha1")), secret);
  // SoftHSM 2.6 does OAEP with SHA-1 only: its refusal comes back as the card's error.
  EXPECT_EQ(CommandRunner::show(decrypt(encrypt(alice, secret, RSA_PKCS1_OAEP_PADDING, EVP_sha256()), "oaep-sha256")),
            "err \"Function::DecryptInit: PKCS11 error: This is a rather generic error code which indicates that the "
            "arguments supplied to the Cryptoki function were in some way not appropriate.\"");
  // Data that is no proper ciphertext fails in Decrypt itself, not in DecryptInit as the refused
  // parameters above do. rfind with position 0 tests only the start of the text, leaving the
  // reason open.
  EXPECT_EQ(CommandRunner::show(decrypt(std::string(256, '\x01'), "pkcs1")).rfind("err \"Function::Decrypt: ", 0), 0u);
}

TEST_F(SmartCard, UnknownCertificate) {
  // Forty times the letter a is a well-formed thumbprint, so the call passes the argument checks
  // and fails only in the search on the cards.
  EXPECT_EQ(CommandRunner::show(sign(std::string(40, 'a'), digest_of("x"), "1234")),
            "err \"Zertifikat nicht gefunden – ist die Karte gesteckt?\"");
}

// Malformed calls never reach the card: these hold without any module.
TEST(SmartCardArguments, CheckedBeforeTheCard) {
  CommandRunner run{qdx::trust::smart_card::command_rows()};
  // The base64 text of 32 bytes is 44 characters long: ten full groups and a last one for two
  // bytes, ending in a single =. Cutting it to 43 below removes just that sign.
  const std::string t(40, 'a'), d32 = base64_encode(std::string(32, 'd'));
  // Rows with more than one fault fix the order of the checks: thumbprint, then padding, then
  // data. With thumbprint x and padding ? the answer is about the thumbprint; with padding oaep
  // and data ! it is about the padding.
  struct Row {
    const char* what;
    const char* command;
    Json args;
    std::string answer;
  } rows[] = {
      {"39 characters", "smime_store_sign", {{"thumbprint", t.substr(1)}, {"digest", d32}}, "Ungültiges Zertifikat"},
      {"41 characters", "smime_store_sign", {{"thumbprint", t + "a"}, {"digest", d32}}, "Ungültiges Zertifikat"},
      {"letter after f", "smime_store_decrypt",
       {{"thumbprint", t.substr(1) + "g"}, {"data", d32}, {"padding", "pkcs1"}}, "Ungültiges Zertifikat"},
      {"thumbprint before padding", "smime_store_decrypt", {{"thumbprint", "x"}, {"data", ""}, {"padding", "?"}},
       "Ungültiges Zertifikat"},
      {"padding in upper case", "smime_store_decrypt", {{"thumbprint", t}, {"data", d32}, {"padding", "OAEP-SHA256"}},
       "Verfahren wird nicht unterstützt"},
      {"padding before data", "smime_store_decrypt", {{"thumbprint", t}, {"data", "!"}, {"padding", "oaep"}},
       "Verfahren wird nicht unterstützt"},
      {"digest of 31 bytes", "smime_store_sign", {{"thumbprint", t}, {"digest", base64_encode(std::string(31, 'd'))}},
       "Daten beschädigt"},
      {"digest of 33 bytes", "smime_store_sign", {{"thumbprint", t}, {"digest", base64_encode(std::string(33, 'd'))}},
       "Daten beschädigt"},
      {"digest without padding", "smime_store_sign", {{"thumbprint", t}, {"digest", d32.substr(0, 43)}},
       "Daten beschädigt"},
      {"digest with a line break", "smime_store_sign", {{"thumbprint", t}, {"digest", d32 + "\n"}}, "Daten beschädigt"},
      {"data of no bytes", "smime_store_decrypt", {{"thumbprint", t}, {"data", ""}, {"padding", "pkcs1"}},
       "Daten beschädigt"},
      {"data of 1025 bytes", "smime_store_decrypt",
       {{"thumbprint", t}, {"data", base64_encode(std::string(1025, 'x'))}, {"padding", "pkcs1"}}, "Daten beschädigt"},
  };
  // Dumping the text as JSON adds the quotes with which the runner prints an error.
  for (auto& r : rows) EXPECT_EQ(run(r.command, r.args), "err " + Json(r.answer).dump()) << r.what;
  // A PIN sent as a number is refused for its type, and the second call checks that the digits
  // don't turn up in the answer.
  EXPECT_NE(run("smime_store_sign", {{"thumbprint", t}, {"digest", d32}, {"pin", 1234}}).find("expected a string"),
            std::string::npos);
  EXPECT_EQ(run("smime_store_sign", {{"thumbprint", t}, {"digest", d32}, {"pin", 1234}}).find("1234"),
            std::string::npos);
}

// A SoftHSM configuration with no tokens, for the tests of this process
// while the object lives.
class EmptySoftHsm {
 public:
  EmptySoftHsm() : dir_(fs::temp_directory_path() / ("qdx-empty-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_ / "tokens");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the variable points to it.
    std::ofstream(dir_ / "softhsm2.conf") << "directories.tokendir = " << (dir_ / "tokens").string()
                                          << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    // Copied into a string, as the pointer from getenv may no longer be valid after setenv.
    if (const char* v = ::getenv("SOFTHSM2_CONF")) before_ = v;
    ::setenv("SOFTHSM2_CONF", (dir_ / "softhsm2.conf").c_str(), 1);
  }
  ~EmptySoftHsm() {
    ::setenv("SOFTHSM2_CONF", before_.c_str(), 1);
    fs::remove_all(dir_);
  }

 private:
  fs::path dir_;
  std::string before_;
};

// The search must step over a path it can't load and go on to the next. The EmptySoftHsm object
// comes first so that it outlives the modules loaded under its configuration.
TEST(Pkcs11Module, PathOrder) {
  EmptySoftHsm softhsm;
  fs::path dir = fs::temp_directory_path() / ("qdx-paths-" + std::to_string(::getpid()));
  fs::create_directories(dir / "a-directory");
  std::ofstream(dir / "not-a-library") << "text";
  fs::create_symlink(dir / "missing", dir / "dangling");
  fs::create_symlink(kSoftHsm, dir / "link-to-module");
  const std::string dangling = (dir / "dangling").string(), directory = (dir / "a-directory").string(),
                    text = (dir / "not-a-library").string(), link = (dir / "link-to-module").string();
  {
    // Four paths that can't be loaded stand before the good one: a dangling link, a directory, a
    // text file and a missing file.
    const char* paths[] = {dangling.c_str(), directory.c_str(), text.c_str(), "/nonexistent.so", link.c_str()};
    auto m = qdx::trust::smart_card::load_pkcs11_module(paths);
    EXPECT_TRUE(m.ok()) << "the symbolic link to a module is that module";
  }
  {
    // The same list without a usable module ends in the one general text, not in the error of a
    // single path.
    const char* paths[] = {dangling.c_str(), directory.c_str(), text.c_str()};
    auto m = qdx::trust::smart_card::load_pkcs11_module(paths);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), qdx::trust::smart_card::kNoCardSupportText);
  }
  fs::remove_all(dir);
}

// The first module that initialises is used, even with no token on it.
TEST(Pkcs11Module, FirstModuleWinsWithoutCards) {
  EmptySoftHsm softhsm;
  const char* paths[] = {kSoftHsm, "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so"};
  auto m = qdx::trust::smart_card::load_pkcs11_module(paths);
  ASSERT_TRUE(m.ok());
  // Having no certificates to list is an empty result, not a failed load.
  EXPECT_TRUE(qdx::trust::smart_card::list_card_certificates(*m).empty());
}

// The fake module: a card in a reader with a keypad, a token without
// login, a locked PIN, OAEP with SHA-2.
class FakeCard : public ::testing::Test {
 protected:
  // The fake module is steered through environment variables: this one names its call log, and
  // card() sets the certificate and the mode.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qdx-fake-card-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    log = dir / "calls.log";
    ::setenv("QDX_FAKE_P11_LOG", log.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir); }
  // A card whose certificate is these bytes (the fake never parses them).
  std::string card(const std::string& mode, const std::string& der) {
    std::ofstream(dir / "cert.der", std::ios::binary) << der;
    ::setenv("QDX_FAKE_P11_CERT", (dir / "cert.der").c_str(), 1);
    ::setenv("QDX_FAKE_P11_MODE", mode.c_str(), 1);
    // Starts the log afresh, so that calls() shows only what happens after this card was put in.
    // Each test passes its own certificate text; that gives each its own thumbprint and keeps
    // cached PINs apart.
    fs::remove(log);
    return qdx::trust::smart_card::certificate_thumbprint(der);
  }
  std::string calls() { return read_file(log); }
  static std::optional<qdx::trust::shared::SecretText> pin(std::string text) {
    // An empty text stands for no PIN at all. The text is taken by value because SecretText wipes
    // the string it is made from.
    if (text.empty()) return std::nullopt;
    return qdx::trust::shared::SecretText(text);
  }
  static std::string show(const qdx::Result<std::string, std::string>& r) { return r ? "ok " + *r : "err " + r.error(); }

  // Passed to card_sign and card_decrypt as the whole search list, so no real module on the
  // machine is tried.
  const char* paths[1] = {QDX_FAKE_PKCS11};
  fs::path dir, log;
};

TEST_F(FakeCard, KeypadReaderNeedsNoPin) {
  std::string t = card("keypad", "keypad certificate");
  EXPECT_EQ(show(qdx::trust::smart_card::card_sign(t, std::string(32, 'd'), std::nullopt, paths)), "ok signed");
  // Login is still called, but with no PIN and length 0, which in PKCS#11 leaves the entry to the
  // reader's keypad.
  EXPECT_NE(calls().find("Login pin=0 len=0"), std::string::npos) << calls();
  // For SHA-256 the DigestInfo prefix is 19 bytes, and 19 + 32 = 51.
  EXPECT_NE(calls().find("Sign 51 bytes"), std::string::npos) << "DigestInfo prefix and digest";
}

TEST_F(FakeCard, TokenWithoutLoginStillKeepsThePin) {
  std::string t = card("nologin", "no-login certificate");
  EXPECT_EQ(show(qdx::trust::smart_card::card_sign(t, std::string(32, 'd'), pin("5555"), paths)), "ok signed");
  // The token asks for no login, so none is made, yet the PIN handed in is cached as after a
  // successful one.
  EXPECT_EQ(calls().find("Login"), std::string::npos);
  EXPECT_TRUE(qdx::trust::smart_card::pin_cached(t));
}

// A PIN that is locked is not kept, so later calls don't send it to the card again.
TEST_F(FakeCard, LockedPinIsDropped) {
  std::string t = card("locked", "locked certificate");
  EXPECT_EQ(show(qdx::trust::smart_card::card_sign(t, std::string(32, 'd'), pin("1234"), paths)), "err PIN gesperrt");
  EXPECT_FALSE(qdx::trust::smart_card::pin_cached(t));
}

TEST_F(FakeCard, RefusalOnTheDeviceIsNamed) {
  std::string t = card("refused", "refusing certificate");
  // The error names Sign, the step that was refused, although the login before it went through.
  EXPECT_EQ(show(qdx::trust::smart_card::card_sign(t, std::string(32, 'd'), pin("1234"), paths)),
            "err Function::Sign: PKCS11 error: The signature request is rejected by the user.");
}

TEST_F(FakeCard, OaepParameters) {
  std::string t = card("", "oaep certificate");
  // The padding name from the command, the parameters the fake must log for it, and the text it
  // returns. Hash and mask function change together: oaep-sha256 has to arrive as hash 250 with
  // mgf 2.
  struct Row {
    const char* padding;
    const char* logged;
    const char* plain;
  } rows[] = {
      {"oaep-sha1", "OAEP hash=220 mgf=1 source=1", "plain 220"},
      {"oaep-sha256", "OAEP hash=250 mgf=2 source=1", "plain 250"},
      {"oaep-sha384", "OAEP hash=260 mgf=3 source=1", "plain 260"},
      {"oaep-sha512", "OAEP hash=270 mgf=4 source=1", "plain 270"},
      {"pkcs1", "DecryptInit mechanism=1 ", "plain 0"},
  };
  for (const auto& r : rows) {
    // Without this the log would still hold earlier rounds, and a line from one of them could
    // satisfy the check.
    fs::remove(log);
    auto m = qdx::trust::smart_card::decrypt_mechanism(r.padding);
    ASSERT_TRUE(m);
    EXPECT_EQ(show(qdx::trust::smart_card::card_decrypt(t, *m, "cipher", pin("1234"), paths)), std::string("ok ") + r.plain)
        << r.padding;
    // The pkcs1 row ends in a blank so that mechanism=1 doesn't also match a longer number.
    EXPECT_NE(calls().find(r.logged), std::string::npos) << r.padding << ": " << calls();
  }
}

// The list against the installed header: every value it defines is known
// under its own name; the three of 3.0 that a 2.40 header lacks as well.
TEST(CardReturnValues, WholeStandardListAndFallback) {
  std::map<CK_RV, std::string> listed;
  // emplace returns false if the value is already in the map, which shows up a value listed twice.
  for (const auto& v : qdx::trust::smart_card::pkcs11_return_values()) {
    EXPECT_TRUE(listed.emplace(v.value, v.name).second) << v.name << " twice";
    EXPECT_NE(std::string(v.description), "") << v.name;
  }
  // Entered before the header is read. A later emplace leaves an existing value alone, so a header
  // that defines these three too changes nothing.
  std::map<CK_RV, std::string> wanted = {
      {0x42, "CKR_AEAD_DECRYPT_FAILED"}, {0x201, "CKR_TOKEN_RESOURCE_EXCEEDED"}, {0x202, "CKR_OPERATION_CANCEL_FAILED"}};
  const std::string header = read_file(QDX_PKCS11_HEADER);
  // Group 1 is the name and group 2 the number, hex or decimal, with or without brackets around
  // it. From a line such as #define CKR_GENERAL_ERROR (0x5UL) it takes CKR_GENERAL_ERROR and 0x5.
  const std::regex define(R"(#define\s+(CKR_\w+)\s+\(?(0x[0-9a-fA-F]+|[0-9]+)UL\)?)");
  // stoul with base 0 reads hex or decimal by the prefix. CKR_VENDOR_DEFINED is left out because
  // it marks the start of the vendors' own range.
  for (std::sregex_iterator it(header.begin(), header.end(), define), end; it != end; ++it)
    if ((*it)[1] != "CKR_VENDOR_DEFINED") wanted.emplace(std::stoul((*it)[2], nullptr, 0), (*it)[1]);
  // An unreadable header gives an empty text, which would leave just the three values entered by
  // hand.
  ASSERT_GT(wanted.size(), 90u) << "header not read";
  // Comparing whole maps finds a missing value, an extra one and a wrong name alike.
  EXPECT_EQ(listed, wanted);

  // Each known value has a text of its own; the rest are a general error.
  const std::string general = qdx::trust::smart_card::return_value_description(CKR_GENERAL_ERROR);
  std::set<std::string> texts;
  for (const auto& [value, name] : wanted) {
    const std::string text = qdx::trust::smart_card::return_value_description(value);
    // A known value that wrongly fell back to the general text would also show up here as a
    // repeated text.
    EXPECT_TRUE(texts.insert(text).second) << name << ": " << text;
    if (value != CKR_GENERAL_ERROR) {
      EXPECT_NE(text, general) << name;
    }
  }
  // The samples are a gap among the low values, the number right after the last listed 0x202, and
  // two from the vendor range.
  for (CK_RV unknown : {CK_RV(4), CK_RV(0x203), CKR_VENDOR_DEFINED, CKR_VENDOR_DEFINED + 0x42})
    EXPECT_EQ(qdx::trust::smart_card::return_value_description(unknown), general) << unknown;
  EXPECT_EQ(qdx::trust::smart_card::card_error_text("Login", CKR_FUNCTION_REJECTED),
            "Function::Login: PKCS11 error: The signature request is rejected by the user.");
  // An unknown value still names the function that failed; only the description is the general
  // one.
  EXPECT_EQ(qdx::trust::smart_card::card_error_text("Sign", 0x7fff), "Function::Sign: PKCS11 error: " + general);
}

}  // namespace
