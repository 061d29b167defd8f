// Request bodies in a real WebKitGTK window: the largest bodies the caps
// admit arrive intact while other calls keep being answered, one byte more
// is refused with the German error, and the permission check comes before
// any body is read. What a large body became is freed off the GUI thread.
#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commands/dispatch.h"
#include "config/app_context.h"
#include "shell/limits.h"
#include "shell/shell.h"

// Notes the thread that frees each watched block.
namespace {
struct Watch {
  std::atomic<const void*> block{nullptr};
  std::atomic<bool> freed{false};
  std::thread::id by;
};
Watch g_watch[4];
}  // namespace

void operator delete(void* p) noexcept {
  for (Watch& w : g_watch) {
    const void* expected = p;
    if (p && w.block.load(std::memory_order_relaxed) == p && w.block.compare_exchange_strong(expected, nullptr)) {
      w.by = std::this_thread::get_id();
      w.freed = true;
    }
  }
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using Json = nlohmann::json;

constexpr const char* kIpcPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/test.js"></script></head><body></body></html>)";

// The page runs every case in turn and hands the results to "report".
constexpr const char* kIpcScript = R"JS('use strict';
const q = window.__QDX__;
const params = new URLSearchParams(location.search);
const RAW = Number(params.get('raw')), JSON_CAP = Number(params.get('json'));

function pattern(n) {
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i++) b[i] = (i * 31 + (i >>> 16)) & 255;
  return b;
}
async function attempt(fn) {
  try { return { ok: true, value: await fn() }; }
  catch (e) { return { ok: false, value: e instanceof Error ? String(e) : e }; }
}

async function main() {
  const out = {};
  // The largest raw body; small calls go on meanwhile.
  let bigDone = false, pings = 0, pingFailures = 0;
  const big = attempt(() => q.invoke('echo_raw', pattern(RAW))).then((r) => { bigDone = true; return r; });
  while (!bigDone && pings < 100000) {
    const p = await attempt(() => q.invoke('ping', {}));
    if (!p.ok || p.value !== 'pong') pingFailures++;
    if (!bigDone) pings++;
  }
  out['raw at the cap'] = await big;
  out['pings meanwhile'] = { ok: pingFailures === 0, value: pings };
  out['raw one byte over the cap'] = await attempt(() => q.invoke('echo_raw', new Uint8Array(RAW + 1)));
  out['empty raw body'] = await attempt(() => q.invoke('echo_raw', new Uint8Array(0)));
  out['blob body'] = await attempt(() => q.invoke('echo_raw', new Blob([pattern(1 << 20)])));
  // A mail whose protected content has the largest size "sendmime" takes,
  // with CR LF line ends as S/MIME writes them.
  const line = 'A'.repeat(76) + '\r\n';
  const mime = line.repeat(Math.floor(41943040 / line.length)) + 'B'.repeat(41943040 % line.length);
  out['largest outgoing mail'] = await attempt(() => q.invoke('echo_json', { mail: { mimeContent: mime } }));
  // {"s":"..."} is 8 bytes around the text.
  out['json one byte over the cap'] = await attempt(() => q.invoke('echo_json', { s: 'x'.repeat(JSON_CAP - 7) }));
  out['json at the cap'] = await attempt(() => q.invoke('echo_json', { s: 'x'.repeat(JSON_CAP - 8) }));
  out['refused call with an oversized body'] =
      await attempt(() => q.invoke('plugin:window|set_title', new Uint8Array(RAW + 1)));
  await q.invoke('report', out);
}
main();
)JS";

// Each case in turn, then "report"; a call that fails is reported as such.
constexpr const char* kFreeScript = R"JS('use strict';
const q = window.__QDX__;
async function main() {
  const bytes = new Array(400000);
  for (let i = 0; i < bytes.length; i++) bytes[i] = i & 255;
  const out = {};
  const cases = [['keep_sync', 0, {name: 'a.bin', bytes}], ['keep_sync', 1, new Uint8Array(1 << 20)],
                 ['keep_on_gui', 2, {name: 'b.bin', bytes}]];
  for (const [cmd, slot, body] of cases) {
    try { out[slot] = await q.invoke(cmd, body, {headers: {'x-slot': String(slot)}}); }
    catch (e) { out[slot] = String(e); }
  }
  await q.invoke('report', out);
}
main();
)JS";

class PageAssets : public qdx::config::AssetProvider {
 public:
  std::optional<std::string> get(std::string_view path) const override {
    if (path == "/index.html") return std::string(kIpcPage);
    if (path == "/test.js") return std::string(kIpcScript);
    if (path == "/free.html") {
      std::string page = kIpcPage;
      return page.replace(page.find("/test.js"), 8, "/free.js");
    }
    if (path == "/free.js") return std::string(kFreeScript);
    return std::nullopt;
  }
  const std::vector<std::string>& script_hashes() const override { return hashes_; }

 private:
  std::vector<std::string> hashes_;
};

// What the native side saw of a raw body: its size and whether every byte
// is the page's pattern.
Json raw_seen(const qdx::shell::Bytes& b) {
  bool intact = true;
  for (std::size_t i = 0; i < b.size() && intact; ++i)
    intact = b[i] == static_cast<std::uint8_t>((i * 31 + (i >> 16)) & 255);
  return {{"size", b.size()}, {"intact", intact}};
}

TEST(IpcBody, CapsAndLargeBodiesInARealWindow) {
  Json report;
  std::atomic<bool> finished{false};
  qdx::shell::Builder builder;
  builder.invoke_handler([&](qdx::shell::Invocation& inv) {
    if (inv.name == "ping") return inv.respond(qdx::shell::Answer::ok("pong")), true;
    if (inv.name == "echo_raw") {
      auto* b = std::get_if<qdx::shell::Bytes>(&inv.payload);
      inv.respond(b ? qdx::shell::Answer::ok(raw_seen(*b)) : qdx::shell::Answer::err_text("no raw body"));
      return true;
    }
    if (inv.name == "echo_json") {
      auto* j = std::get_if<Json>(&inv.payload);
      if (!j) return inv.respond(qdx::shell::Answer::err_text("no JSON body")), true;
      std::size_t len = 0;
      if (j->contains("s")) len = (*j)["s"].get_ref<const std::string&>().size();
      if (j->contains("mail")) len = (*j)["mail"]["mimeContent"].get_ref<const std::string&>().size();
      inv.respond(qdx::shell::Answer::ok(len));
      return true;
    }
    if (inv.name == "report") {
      report = std::get<Json>(inv.payload);
      inv.respond(qdx::shell::Answer::ok(nullptr));
      inv.app->exit(0);
      return true;
    }
    return false;
  });
  builder.setup([](qdx::shell::App& app) -> qdx::Result<qdx::Unit, std::string> {
    qdx::shell::WindowBuilder b("main", "app://localhost/index.html?raw=" + std::to_string(qdx::shell::kMaxRawBody) +
                                       "&json=" + std::to_string(qdx::shell::kMaxJsonBody));
    auto w = b.build(app);
    if (!w.ok()) return qdx::err(w.error());
    return qdx::Unit{};
  });
  auto built = builder.build(qdx::config::generated_context(std::make_unique<PageAssets>()));
  ASSERT_TRUE(built.ok()) << built.error();
  auto application = std::move(built.value());
  std::weak_ptr<qdx::shell::App> app_weak = application->handle();
  // Well past the two minutes a busy machine has taken to move these
  // bodies through the page, and inside the test's own limit.
  std::thread watchdog([&] {
    for (int i = 0; i < 2700 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (auto app = app_weak.lock(); app && !finished) app->exit(1);
  });
  int code = application->run([](qdx::shell::App&, qdx::shell::RunEvent) {});
  finished = true;
  watchdog.join();
  ASSERT_EQ(code, 0) << "the page did not report";

  const Json intact = [](std::size_t n) { return Json{{"size", n}, {"intact", true}}; }(qdx::shell::kMaxRawBody);
  struct Row {
    const char* name;
    bool ok;
    Json value;
  } rows[] = {
      {"raw at the cap", true, intact},
      {"raw one byte over the cap", false, "Datei zu groß: höchstens 100 MiB"},
      {"empty raw body", true, Json{{"size", 0}, {"intact", true}}},
      {"blob body", true, Json{{"size", 1 << 20}, {"intact", true}}},
      {"largest outgoing mail", true, 41943040},
      {"json one byte over the cap", false, "Anfrage zu groß: höchstens 64 MiB"},
      {"json at the cap", true, qdx::shell::kMaxJsonBody - 8},
      {"refused call with an oversized body", false, "Command plugin:window|set_title not allowed by ACL"},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(report.contains(r.name)) << r.name;
    EXPECT_EQ(report[r.name]["ok"], r.ok) << r.name << ": " << report[r.name].dump();
    EXPECT_EQ(report[r.name]["value"], r.value) << r.name;
  }
  // WebKit queues a page's requests behind the large one, so how many small
  // calls get in first varies; every one of them must be answered.
  EXPECT_TRUE(report["pings meanwhile"]["ok"].get<bool>()) << report["pings meanwhile"].dump();
}

// A long array takes seconds to free: a command that ignores it, run on
// the GUI thread, must not leave that to the GUI thread afterwards.
TEST(IpcBody, LargeBodiesAreFreedOffTheGuiThread) {
  qdx::shell::Json report;
  // The payload's largest block: the array of "bytes", or the raw body.
  auto watch = [](qdx::Call& c) {
    const void* block = nullptr;
    if (const auto* j = c.json_payload()) block = j->at("bytes").get_ref<const qdx::shell::Json::array_t&>().data();
    if (const auto* b = c.raw_body()) block = b->data();
    g_watch[std::stoi(c.header("x-slot").value_or("3"))].block = block;
  };
  qdx::CommandTable table;
  table.add("keep_sync", qdx::Run::Sync, watch).add("keep_on_gui", qdx::Run::Gui, watch);
  table.add("report", qdx::Run::Sync, [&](qdx::Call& c) {
    report = *c.json_payload();
    c.app()->exit(0);
  });
  qdx::shell::Builder builder;
  builder.invoke_handler([&](qdx::shell::Invocation& inv) { return table.dispatch(inv); });
  builder.setup([](qdx::shell::App& app) -> qdx::Result<qdx::Unit, std::string> {
    qdx::shell::WindowBuilder b("main", "app://localhost/free.html");
    auto w = b.build(app);
    if (!w.ok()) return qdx::err(w.error());
    return qdx::Unit{};
  });
  auto built = builder.build(qdx::config::generated_context(std::make_unique<PageAssets>()));
  ASSERT_TRUE(built.ok()) << built.error();
  auto application = std::move(built.value());
  std::weak_ptr<qdx::shell::App> app_weak = application->handle();
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 1200 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (auto app = app_weak.lock(); app && !finished) app->exit(1);
  });
  // The end of the run joins the workers, so every block is freed by then.
  int code = application->run([](qdx::shell::App&, qdx::shell::RunEvent) {});
  finished = true;
  watchdog.join();
  ASSERT_EQ(code, 0) << "the page did not report";

  const char* cases[] = {"JSON body of a command on the calling thread", "raw body of a command on the calling thread",
                         "JSON body of a command queued for the GUI thread"};
  for (int slot = 0; slot < 3; ++slot) {
    SCOPED_TRACE(cases[slot]);
    EXPECT_EQ(report[std::to_string(slot)], nullptr) << report.dump();
    EXPECT_TRUE(g_watch[slot].freed);
    EXPECT_NE(g_watch[slot].by, std::this_thread::get_id()) << "freed on the GUI thread";
  }
}

}  // namespace
