// The folder routes on a tree of 2,000 folders against a real server on
// loopback, set against a bare blocking OpenSSL client that sends the same
// LIST and STATUS commands on an open connection and reads every answer:
//   1. "folders" and "imapstatus" where the server has LIST-STATUS: one
//      LIST answers everything;
//   2. the same where it lacks LIST-STATUS: the LIST, then one STATUS per
//      folder, one after another.
// Both sides run in this process, in blocks taken in turn. See
// bench/README.md.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "bench_support.h"
#include "mail/api/engine.h"
#include "mail/api/mail_call.h"
#include "runtime/runtime_asio.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

using Json = nlohmann::json;
using qdx::mail::Account;
using namespace qdx::bench;
using Bare = BareImap;

std::FILE* raw_file = nullptr;

// The mailbox of a "* LIST (...) "/" name" line: the last word, quoted or not.
std::string listed_name(std::string_view l) {
  if (!l.empty() && l.back() == '"') return std::string(l.substr(l.rfind('"', l.size() - 2)));
  return "\"" + std::string(l.substr(l.rfind(' ') + 1)) + "\"";
}

// ---- settings ----

struct Options {
  std::string host, fallback_host;
  std::uint16_t port = 0, fallback_port = 0;
  std::string user, pass;
  int runs = 30;
  int fallback_runs = 10;
  int block = 5;
  int folders = 0;  // expected at least this many in every answer
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view k = argv[i];
    std::string v = argv[i + 1];
    if (k == "--host") o.host = v;
    else if (k == "--port") o.port = static_cast<std::uint16_t>(std::stoi(v));
    else if (k == "--fallback-host") o.fallback_host = v;
    else if (k == "--fallback-port") o.fallback_port = static_cast<std::uint16_t>(std::stoi(v));
    else if (k == "--account") {
      auto colon = v.find(':');
      o.user = v.substr(0, colon);
      o.pass = v.substr(colon + 1);
    } else if (k == "--runs") o.runs = std::stoi(v);
    else if (k == "--fallback-runs") o.fallback_runs = std::stoi(v);
    else if (k == "--block") o.block = std::max(1, std::stoi(v));
    else if (k == "--folders") o.folders = std::stoi(v);
    else if (k == "--raw") {
      raw_file = std::fopen(v.c_str(), "w");
      if (!raw_file) die("cannot write " + v);
      std::fprintf(raw_file, "part\tseries\trun\tmilliseconds\n");
    } else die("unknown option " + std::string(k));
  }
  if (o.host.empty() || !o.port || o.user.empty()) die("needs --host, --port and --account USER:PASS");
  return o;
}

// ---- one part: a route against its bare twin ----

struct Part {
  const char* name;
  const char* route;
  const char* list;         // the bare client's LIST
  const char* status_items;  // the bare client's STATUS items, or nullptr with LIST-STATUS
};

// co_spawn's future needs a value it can default-construct: the failure
// text (empty on success) and the number of folders answered.
asio::awaitable<std::pair<std::string, std::size_t>> one_route(std::shared_ptr<qdx::mail::Engine> engine,
                                                               std::string route, Account account) {
  auto r = co_await qdx::mail::run_mail_route(std::move(engine), route, Json::object(), std::move(account));
  if (!r) co_return std::pair<std::string, std::size_t>{r.error().message, 0};
  const Json& list = r->is_array() ? *r : (*r)["folders"];
  co_return std::pair<std::string, std::size_t>{"", list.size()};
}

void run_part(const Options& o, SSL_CTX* ctx, const std::shared_ptr<qdx::mail::Engine>& engine, const Part& p,
              const std::string& host, std::uint16_t port, int runs) {
  Account account;
  account.user = o.user;
  account.pass = o.pass;
  account.imap = {host, port, true};
  account.smtp = {host, 465, true};
  const qdx::rt::Executor home = engine->sessions.executor_for(account);

  Bare bare(ctx, host, port);
  if (!bare.command("LOGIN \"" + o.user + "\" \"" + o.pass + "\"")) die("bare LOGIN refused");

  std::size_t route_folders = 0, bare_folders = 0;
  auto route_once = [&]() {
    auto t0 = Clock::now();
    auto [failure, size] = asio::co_spawn(home, one_route(engine, p.route, account), asio::use_future).get();
    double ms = ms_since(t0);
    if (!failure.empty()) die(std::string(p.route) + ": " + failure);
    route_folders = size;
    return ms;
  };
  auto bare_once = [&]() {
    std::vector<std::string> names;
    std::size_t lines = 0;
    auto t0 = Clock::now();
    bool ok = bare.command(p.list, [&](std::string_view l) {
      ++lines;
      if (p.status_items && l.starts_with("* LIST ") && l.find("\\Noselect") == std::string_view::npos)
        names.push_back(listed_name(l));
    });
    for (const auto& n : names) ok = ok && bare.command("STATUS " + n + " (" + p.status_items + ")");
    double ms = ms_since(t0);
    if (!ok) die(std::string("bare ") + p.list + " failed");
    bare_folders = p.status_items ? names.size() : lines / 2;
    return ms;
  };

  // Warm-up: opens the pooled session, fills the server's caches.
  for (int i = 0; i < 2; ++i) {
    route_once();
    bare_once();
  }
  std::vector<double> route_ms, bare_ms, block_ratios;
  for (int done = 0; done < runs; done += o.block) {
    int n = std::min(o.block, runs - done);
    std::vector<double> b, r;
    for (int i = 0; i < n; ++i) b.push_back(bare_once());
    for (int i = 0; i < n; ++i) r.push_back(route_once());
    block_ratios.push_back(median(r) / median(b));
    bare_ms.insert(bare_ms.end(), b.begin(), b.end());
    route_ms.insert(route_ms.end(), r.begin(), r.end());
  }
  if (o.folders && (route_folders < static_cast<std::size_t>(o.folders) || bare_folders < route_folders))
    die(std::string(p.name) + ": the answers hold " + std::to_string(route_folders) + " and " +
        std::to_string(bare_folders) + " folders");
  if (raw_file) {
    for (std::size_t i = 0; i < route_ms.size(); ++i) {
      std::fprintf(raw_file, "%s\troute\t%zu\t%.3f\n", p.name, i, route_ms[i]);
      std::fprintf(raw_file, "%s\tbare\t%zu\t%.3f\n", p.name, i, bare_ms[i]);
    }
  }

  std::printf("\n== %s (%zu folders, %d runs each in blocks of %d)\n", p.name, route_folders, runs, o.block);
  std::printf("  %-58s %9s %9s %9s\n", "", "median", "p90", "min");
  std::printf("  %-58s %7.2f ms %6.2f ms %6.2f ms\n", ("bare: " + std::string(p.list)).substr(0, 58).c_str(),
              median(bare_ms), quantile(bare_ms, 0.9), quantile(bare_ms, 0.0));
  std::printf("  %-58s %7.2f ms %6.2f ms %6.2f ms\n", ("run_mail_route \"" + std::string(p.route) + "\"").c_str(),
              median(route_ms), quantile(route_ms, 0.9), quantile(route_ms, 0.0));
  std::printf("  HEADLINE %s / bare: ratio of medians %.3f  [target <= 1.3]\n", p.name,
              median(route_ms) / median(bare_ms));
  std::printf("    per block: min %.3f, median %.3f, max %.3f\n", quantile(block_ratios, 0.0), median(block_ratios),
              quantile(block_ratios, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  g_name = "folders_bench";
  Options o = parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  if (!std::getenv("SSL_CERT_FILE")) die("SSL_CERT_FILE must name the server's CA");
  std::printf("folders_bench: %s:%u, fallback %s:%u, %u hardware threads, %s\n", o.host.c_str(), o.port,
              o.fallback_host.c_str(), o.fallback_port, std::thread::hardware_concurrency(),
              OpenSSL_version(OPENSSL_VERSION));
  auto ctx = bare_context();
  auto engine = std::make_shared<qdx::mail::Engine>();

  const Part with_list_status[] = {
      {"folders, LIST-STATUS", "folders", "LIST \"\" \"*\" RETURN (SPECIAL-USE STATUS (MESSAGES UNSEEN))", nullptr},
      {"imapstatus, LIST-STATUS", "imapstatus",
       "LIST \"\" \"*\" RETURN (SPECIAL-USE STATUS (MESSAGES UNSEEN UIDNEXT UIDVALIDITY HIGHESTMODSEQ))", nullptr},
  };
  for (const Part& p : with_list_status) run_part(o, ctx.get(), engine, p, o.host, o.port, o.runs);
  if (o.fallback_port) {
    const Part fallback[] = {
        {"folders, one STATUS per folder", "folders", "LIST \"\" \"*\"", "MESSAGES UNSEEN"},
        {"imapstatus, one STATUS per folder", "imapstatus", "LIST \"\" \"*\"",
         "MESSAGES UNSEEN UIDNEXT UIDVALIDITY HIGHESTMODSEQ"},
    };
    for (const Part& p : fallback)
      run_part(o, ctx.get(), engine, p, o.fallback_host, o.fallback_port, o.fallback_runs);
  }
  if (raw_file) std::fclose(raw_file);
  std::fflush(stdout);
  // Runtime workers stay parked in the detached pool; leave without
  // running static destructors under them.
  std::_Exit(0);
}
