/*
 * Drives mail routes from blocking test code and observes what reached the server. Route calls and
 * session steps become coroutines that run_task puts on the runtime while the test thread waits.
 * They share engine_, which SetUp creates, so sessions pooled by one call can serve the next in
 * the same test. Users and mail are set up through the Dovecot peer's script, and sent commands
 * are read back from its rawlog files. To count a route's commands, take the mark after the
 * session is open and before the call.
 */
#include "support/route_fixture.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "mail/api/mail_call.h"
#include "mail/imap/command.h"
#include "mail/routes/frame.h"
#include "mail/routes/select.h"
#include "runtime/runtime_asio.h"

namespace qdx::mail {

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in MailError's namespace.
void PrintTo(const MailError& e, std::ostream* os) { *os << e; }

std::ostream& operator<<(std::ostream& os, const MailError& e) {
  os << e.status << " " << kind_word(e.kind) << " \"" << e.message << "\"";
  if (e.retry_after_ms) os << " retry after " << *e.retry_after_ms << " ms";
  return os;
}

}  // namespace qdx::mail

namespace qdx::test {

namespace {

namespace fs = std::filesystem;

// Works byte by byte: "FlagRoute-Marks_Seen" becomes "flagroute-marks-seen".
std::string sanitize_name(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    // tolower and isalnum are undefined for negative values other than EOF, and a plain char may
    // be negative, hence the casts.
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(std::isalnum(static_cast<unsigned char>(l)) ? l : '-');
  }
  // Long names may become equal here; the counter that make_suite_user puts in front keeps them
  // distinct.
  if (out.size() > 48) out.resize(48);
  return out;
}

// Numbers both users and seed files, so user numbers can have gaps. They are unique within this
// process only.
std::atomic<int> g_user_counter{0};

const std::regex& stamp_prefix() {
  static const std::regex re(R"(^[0-9]+\.[0-9]+ )");
  return re;
}
// Turns "A12 NOOP" into "NOOP"; a line without a tag, such as "DONE", stays whole.
const std::regex& client_tag() {
  static const std::regex re(R"(^A[0-9]+ )");
  return re;
}

// A file that cannot be opened counts as one without lines.
Lines read_rawlog_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  Lines out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::regex_replace(line, stamp_prefix(), "", std::regex_constants::format_first_only));
  }
  return out;
}

// A directory that cannot be opened gives the end iterator through ec, so the result is empty
// rather than an exception.
std::vector<fs::path> rawlog_files(const TestUser& user) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(user.rawlog_dir, ec))
    if (e.path().extension() == ".in") files.push_back(e.path());
  // yyyymmdd-HHMMSS.pid.n.in: connections in the order they began.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

// `task` stays in this frame until the end because a coroutine lambda reads its captures from the
// closure, not from its own frame. Call this from outside the runtime's threads, since it blocks.
void run_task_void(std::function<asio::awaitable<void>()> task, std::chrono::seconds limit) {
  auto done = asio::co_spawn(qdx::rt::next_executor(), task(), asio::use_future);
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "run_task: no end within %lld s; aborting\n", static_cast<long long>(limit.count()));
    std::abort();
  }
  // Rethrows on the test's thread whatever exception ended the coroutine.
  done.get();
}

asio::awaitable<mail::SessionLease> fake_lease(std::uint16_t port, mail::CapabilityFlags caps,
                                               mail::SessionLimits limits, mail::SessionExtensions extensions) {
  using tcp = asio::ip::tcp;
  auto here = co_await asio::this_coro::executor;
  // The entry's loop is where the lease is used: this one.
  const qdx::rt::Executor* loop = here.target<qdx::rt::Executor>();
  auto entry = std::make_shared<mail::RegistryEntry>(loop ? *loop : qdx::rt::next_executor());
  tcp::socket socket(here);
  // A refused connection throws here and reaches the test through run_task.
  co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  // The caller's flags are stored as given; nothing is asked of the server.
  mail::PooledSession session{std::make_unique<mail::imap::Client>(mail::imap::Stream(std::move(socket))),
                              std::nullopt, mail::SteadyClock::now(), caps, extensions};
  co_return mail::SessionLease{std::move(session), std::move(entry), qdx::rt::Permit(), false, limits};
}

void RouteTest::SetUp() {
  DovecotTest::SetUp();
  // A skip or fatal failure only returns from the base's SetUp, so it has to be checked here;
  // engine_ then stays null.
  if (HasFatalFailure() || IsSkipped()) return;
  engine_ = std::make_shared<mail::Engine>();
}

void RouteTest::TearDown() { engine_.reset(); }

// Drops the fixture's old engine with its pool, so call this before warm_up.
void RouteTest::use_limits(const mail::SessionLimits& limits) { engine_ = std::make_shared<mail::Engine>(limits); }

TestUser RouteTest::make_user(char separator, UserQuota quota) {
  // This is null outside a running test, which is why SetUpTestSuite needs make_suite_user.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return make_suite_user(std::string(info->test_suite_name()) + "-" + info->name(), separator, quota);
}

TestUser RouteTest::make_suite_user(std::string_view raw_name, char separator, UserQuota quota) {
  std::string name = std::to_string(++g_user_counter) + "-" + sanitize_name(raw_name);
  auto out = quota == UserQuota::None ? peer().run("user", {name, std::string(1, separator), "noquota"})
                                      : peer().run("user", {name, std::string(1, separator)});
  if (!out) throw std::runtime_error("dovecot.sh user " + name + " failed");
  // The login is the USER the script reports, not the name passed to it.
  auto v = parse_assignments(*out);
  return TestUser{v["USER"], v["PASS"], v["HOME"], v["MAILDIR"], v["RAWLOG_DIR"], separator};
}

mail::Account RouteTest::account(const TestUser& user, Listener listener) const {
  mail::ServerSettings imap;
  switch (listener) {
    case Listener::Full: imap = {"localhost", port("IMAPS_PORT"), true}; break;
    case Listener::Starttls: imap = {"localhost", port("IMAP_PORT"), false}; break;
    case Listener::Reduced: imap = {"localhost", port("IMAPS_REDUCED_PORT"), true}; break;
    default: {
      // Must follow the enumerators' order from NoMove on. NoCondstore is 5 and NoMove 3, so index
      // 2 gives "NOCONDSTORE" and the variables NOCONDSTORE_HOST and NOCONDSTORE_PORT.
      static const char* const names[] = {"NOMOVE",        "NOUIDPLUS",    "NOCONDSTORE", "NOLISTSTATUS",
                                          "NOLITERALPLUS", "NOSPECIALUSE", "NOQUOTA",     "NOUNSELECT"};
      std::string name = names[static_cast<int>(listener) - static_cast<int>(Listener::NoMove)];
      // By address: each of these listeners has its own, named in the certificate.
      imap = {env(name + "_HOST"), port(name + "_PORT"), true};
    }
  }
  mail::Account a;
  a.user = user.user;
  a.pass = user.pass;
  a.imap = imap;
  a.smtp = {"localhost", 465, true};
  return a;
}

std::map<std::string, SeededFolder> RouteTest::seed(const TestUser& user, const Json& seeding) {
  std::string file = peer().dir() + "/seed-" + std::to_string(++g_user_counter) + ".json";
  {
    // The inner scope closes the file, and so flushes it, before the script reads it.
    std::ofstream out(file);
    out << seeding.dump();
  }
  auto out = peer().run("seed", {user.user, file});
  std::error_code ec;
  // Removed before the result is checked, so a failed seeding leaves no file behind either.
  fs::remove(file, ec);
  if (!out) throw std::runtime_error("dovecot.sh seed failed for " + user.user);
  std::map<std::string, SeededFolder> folders;
  const Json answer = Json::parse(*out);
  for (const auto& f : answer.at("folders")) {
    SeededFolder s;
    // A uidvalidity that is not a number, such as null, leaves 0.
    if (f.at("uidvalidity").is_number()) s.uidvalidity = f.at("uidvalidity").get<std::uint32_t>();
    s.uids = f.at("uids").get<std::vector<std::uint32_t>>();
    folders[f.at("path").get<std::string>()] = std::move(s);
  }
  return folders;
}

WarmUser RouteTest::warm_user(const Json& seeding, Listener listener) {
  WarmUser w{make_user(), {}, {}};
  if (!seeding.is_null()) seed(w.user, seeding);
  w.account = account(w.user, listener);
  warm_up(w.account);
  w.mark = rawlog_mark(w.user);
  return w;
}

Json RouteTest::stored(const mail::Account& account, const std::string& folder) {
  auto r = with_session(account, [folder](mail::SessionLease& l) -> asio::awaitable<RouteResult> {
    auto s = co_await mail::select_folder(l, folder, true);
    if (!s) co_return err(std::move(s.error()));
    Json out = Json::array();
    // An empty folder gives an empty array without a FETCH.
    if (s->exists == 0) co_return out;
    // PEEK keeps the read from setting \Seen, which would change the flags under test.
    auto f =
        co_await mail::with_command_deadline(l, mail::imap::Command("UID FETCH 1:* (UID FLAGS INTERNALDATE BODY.PEEK[])"));
    if (!f) co_return err(mail::imap_error_to_mail_error(f.error()));
    for (const auto& resp : f->responses)
      if (const auto* d = resp.template get<mail::imap::FetchData>()) {
        Json flags = Json::array();
        // The server sets \Recent per session, so it says nothing about what was stored.
        for (const auto& x : d->flags.value_or(std::vector<std::string>{}))
          if (x != "\\Recent") flags.push_back(x);
        const auto* body = d->find_section("");
        out.push_back({{"flags", flags},
                       {"date", d->internal_date.value_or("")},
                       {"bytes", body && body->data ? *body->data : ""}});
      }
    co_return out;
  });
  EXPECT_TRUE(r.ok()) << r.error();
  // A failed read gives null, which differs from an empty folder's array.
  return r ? *r : Json();
}

// The lambda moves route and body out, so it can run only once, as run_task does.
RouteResult RouteTest::call(const mail::Account& account, std::string route, Json body) {
  return run_task<RouteResult>(
      [&]() { return mail::run_mail_route(engine_, std::move(route), std::move(body), account); });
}

void RouteTest::warm_up(const mail::Account& account) {
  auto r = with_session(account, [](mail::SessionLease&) -> asio::awaitable<RouteResult> { co_return Json(); });
  if (!r) throw std::runtime_error("no session for " + account.user + ": " + r.error().message);
}

// The route lives in this frame and owns the steps; run_task blocks, so both outlast the
// coroutine.
RouteResult RouteTest::with_session(const mail::Account& account, SessionSteps steps, bool repeatable) {
  mail::ImapRoute route{"test", repeatable,
                        [steps = std::move(steps)](mail::SessionLease& lease, const Json&, const mail::Account&) {
                          return steps(lease);
                        }};
  return run_task<RouteResult>(
      [&]() { return mail::run_imap_route(engine_->sessions, route, Json::object(), account); });
}

std::vector<Lines> RouteTest::rawlog(const TestUser& user) const {
  std::vector<Lines> out;
  for (const auto& f : rawlog_files(user)) out.push_back(read_rawlog_file(f));
  return out;
}

RawlogMark RouteTest::rawlog_mark(const TestUser& user) const {
  RawlogMark mark;
  for (const auto& f : rawlog_files(user)) mark[f.filename().string()] = read_rawlog_file(f).size();
  return mark;
}

Lines RouteTest::commands(const TestUser& user, const RawlogMark& since) const {
  Lines out;
  for (const auto& f : rawlog_files(user)) {
    Lines lines = read_rawlog_file(f);
    auto it = since.find(f.filename().string());
    // A file missing from the mark is a newer connection and counts from its start. With 3 lines
    // marked in a file that now has 5, and a new file of 2, the result has 4 lines.
    std::size_t from = it == since.end() ? 0 : std::min(it->second, lines.size());
    for (std::size_t i = from; i < lines.size(); ++i)
      out.push_back(std::regex_replace(lines[i], client_tag(), "", std::regex_constants::format_first_only));
  }
  return out;
}

// args goes in unquoted so that it can hold several arguments; the caller quotes what needs it.
std::optional<std::string> RouteTest::doveadm(const std::string& args) const {
  return capture("doveadm -c " + shell_quote(env("DOVECOT_CONF")) + " " + args);
}

}  // namespace qdx::test
