/*
 * Feeds hand-built invocations to command tables and compares the answers as one-line texts. start
 * wires a promise into the invocation's respond callback and dispatches it; call waits on the
 * matching future and formats the result with table_line. The first tests use small tables of
 * their own to pin down argument reading, name lookup and where the run kinds execute, and the
 * CommandTableReal tests then check the program's own table. StoppingPool and QueuedGui put the
 * worker pool and the GUI queue into their closing states, since a handled call must be answered
 * even then.
 */
#include "support/fake_app.h"
#include "commands/dispatch.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "base/worker_pool.h"

namespace {

using qdx::Call;
using qdx::CommandTable;
using qdx::Run;
using qdx::shell::Answer;
using qdx::shell::Bytes;
using qdx::shell::Json;

class FakeWindow : public qdx::test::FakeWindow {
 public:
  // Records the arguments instead of applying them, one entry per call in call order, so a test
  // can check both what reached the window and how often.
  void set_spellcheck(bool enabled, std::vector<std::string> languages) override {
    spellcheck.emplace_back(enabled, std::move(languages));
  }

  std::vector<std::pair<bool, std::vector<std::string>>> spellcheck;
};

using qdx::test::FakeApp;

// "ok <json>", "err <text>" or "raw <size>": one line to compare in tables.
std::string table_line(const Answer& a) {
  switch (a.kind) {
    case Answer::Kind::Ok:
      return "ok " + a.value.dump();
    case Answer::Kind::Err:
      // Error text stays bare while an ok string keeps its JSON quotes, so the reply done gives ok
      // "done" but the thrown text kaputt gives err kaputt.
      return "err " + (a.value.is_string() ? a.value.get<std::string>() : a.value.dump());
    case Answer::Kind::Raw:
      return "raw " + std::to_string(a.raw.size());
  }
  return "?";
}

struct Pending {
  bool handled = false;
  // Shared because the respond callback keeps its own reference and may fire after start has
  // returned. Pending holds one too, so a callback that is dropped unused doesn't break the
  // promise: the future just stays unready and get would block.
  std::shared_ptr<std::promise<Answer>> promise = std::make_shared<std::promise<Answer>>();
  // Declared after promise because members initialise in declaration order and this one reads
  // promise. get may be called once; answered_now only polls and leaves the answer in place.
  std::future<Answer> future = promise->get_future();
  bool answered_now() const {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
};

std::unique_ptr<Pending> start(const CommandTable& table, std::string name,
                               std::variant<Json, Bytes> payload,
                               std::shared_ptr<qdx::shell::Window> window = nullptr,
                               qdx::shell::Headers headers = {}) {
  auto p = std::make_unique<Pending>();
  qdx::shell::Invocation inv;
  inv.name = std::move(name);
  inv.payload = std::move(payload);
  inv.headers = std::move(headers);
  inv.window = std::move(window);
  inv.app = std::make_shared<FakeApp>();
  inv.respond = [promise = p->promise](Answer a) { promise->set_value(std::move(a)); };
  // inv is a local that ends with this function, while an Async body may read its arguments later,
  // so the table has to keep what the task needs beyond this call.
  p->handled = table.dispatch(inv);
  return p;
}

std::string call(const CommandTable& table, const std::string& name, const std::string& payload,
                 std::shared_ptr<qdx::shell::Window> window = nullptr) {
  auto p = start(table, name, Json::parse(payload), std::move(window));
  // A name that isn't handled gets no answer, and waiting on its future would block forever.
  if (!p->handled) return "not handled";
  return table_line(p->future.get());
}

template <class T>
Json to_json(const T& v) {
  return Json(v);
}
template <class T>
Json to_json(const std::optional<T>& v) {
  // Overload resolution prefers this more specialised template for optionals, which makes an
  // absent value null instead of handing the optional to Json.
  return v ? Json(*v) : Json();
}

// A command that reads key "v" with one reader and answers what it read.
template <class Read>
qdx::Handler echo(Read read) {
  return [read](Call& c) {
    auto v = read(c);
    // A failed read records its error in the call and still returns some value, so ok must be
    // asked before the value is used. Returning without a reply lets the recorded error become the
    // answer.
    if (!c.ok()) return;
    c.reply(Answer::ok(to_json(v)));
  };
}

struct Rec {
  std::string user;
};
// Gives only the cause, such as missing field `user`; the key and the command name are put in
// front by the reader that calls it. Fields other than user are ignored.
qdx::Result<Rec, std::string> read_rec(const Json& j) {
  if (!j.is_object()) return qdx::err(qdx::json_arg::invalid_type(j, "struct Rec"));
  auto it = j.find("user");
  if (it == j.end()) return qdx::err(std::string("missing field `user`"));
  auto user = qdx::json_arg::to_text(*it);
  if (!user) return qdx::err(user.error());
  return Rec{*user};
}

const CommandTable& reader_table() {
  static const CommandTable t = [] {
    CommandTable t;
    t.add("bool", Run::Sync, echo([](Call& c) { return c.boolean("v"); }));
    t.add("text", Run::Sync, echo([](Call& c) { return c.text("v"); }));
    t.add("opt_text", Run::Sync, echo([](Call& c) { return c.opt_text("v"); }));
    t.add("u32", Run::Sync, echo([](Call& c) { return c.u32("v"); }));
    t.add("u16", Run::Sync, echo([](Call& c) { return c.u16("v"); }));
    t.add("index", Run::Sync, echo([](Call& c) { return c.index("v"); }));
    t.add("opt_bool", Run::Sync, echo([](Call& c) { return c.opt_boolean("v"); }));
    t.add("texts", Run::Sync, echo([](Call& c) { return c.texts("v"); }));
    t.add("bytes", Run::Sync, echo([](Call& c) { return c.bytes("v"); }));
    t.add("opt_bytes", Run::Sync, echo([](Call& c) { return c.opt_bytes("v"); }));
    t.add("value", Run::Sync, echo([](Call& c) { return c.value("v"); }));
    // user is taken from the result before echo asks ok, so record has to hand back a Rec even
    // when the read failed.
    t.add("rec", Run::Sync, echo([](Call& c) { return c.record<Rec>("v", read_rec).user; }));
    t.add("opt_rec", Run::Sync, echo([](Call& c) {
            auto r = c.opt_record<Rec>("v", read_rec);
            return r ? std::optional<std::string>(r->user) : std::nullopt;
          }));
    t.add("noargs", Run::Sync, [](Call& c) { c.reply(Answer::ok("done")); });
    t.add("watch", Run::Sync, [](Call& c) {
      // Both keys are read before the one check. A later failure doesn't replace an earlier one,
      // which is what lets a body read its arguments in a row.
      auto account = c.text("account");
      auto on = c.boolean("on");
      if (!c.ok()) return;
      c.reply(Answer::ok(Json{account, on}));
    });
    t.add("titled", Run::Sync, [](Call& c) {
      auto w = c.window();
      auto title = c.text("title");
      if (!c.ok()) return;
      // w may be null when no window made the call, and it is touched only after ok has ruled that
      // out.
      c.reply(Answer::ok(w->label() + ":" + title));
    });
    t.add("file", Run::Sync, [](Call& c) {
      const Bytes* body = c.raw_body();
      Json out;
      out["size"] = body ? Json(body->size()) : Json();
      out["name"] = to_json(c.header("X-File-Name"));
      c.reply(Answer::ok(out));
    });
    t.add("throws", Run::Sync, [](Call&) { throw std::runtime_error("kaputt"); });
    return t;
  }();
  return t;
}

TEST(DispatchReaders, EachKindValidAndInvalid) {
  struct Case {
    const char* name;
    const char* payload;
    const char* expect;
  };
  // The limits come in pairs around the edge: 4294967295 is 2^32 - 1 and passes as u32, 4294967296
  // is refused. An integer out of range is an invalid value, while 1.5 and even 2.0 are an invalid
  // type. opt_text takes a missing key, a null and a payload that is an array as null, yet still
  // refuses a present value of the wrong type.
  const Case cases[] = {
      {"bool", R"({"v": true})", "ok true"},
      {"bool", R"({"v": "x"})",
       R"(err invalid args `v` for command `bool`: invalid type: string "x", expected a boolean)"},
      {"bool", R"({"v": null})",
       "err invalid args `v` for command `bool`: invalid type: null, expected a boolean"},
      {"bool", R"({})", "err invalid args `v` for command `bool`: command bool missing required key v"},
      {"bool", R"([true])",
       "err invalid args `v` for command `bool`: command bool missing required key v"},
      {"bool", R"({"v": false, "w": 1})", "ok false"},
      {"text", R"({"v": "äö"})", R"(ok "äö")"},
      {"text", R"({"v": 5})",
       "err invalid args `v` for command `text`: invalid type: integer `5`, expected a string"},
      {"opt_text", R"({})", "ok null"},
      {"opt_text", R"({"v": null})", "ok null"},
      {"opt_text", R"([1])", "ok null"},
      {"opt_text", R"({"v": "a"})", R"(ok "a")"},
      {"opt_text", R"({"v": [1]})",
       "err invalid args `v` for command `opt_text`: invalid type: sequence, expected a string"},
      {"u32", R"({"v": 4294967295})", "ok 4294967295"},
      {"u32", R"({"v": 4294967296})",
       "err invalid args `v` for command `u32`: invalid value: integer `4294967296`, expected u32"},
      {"u32", R"({"v": -1})",
       "err invalid args `v` for command `u32`: invalid value: integer `-1`, expected u32"},
      {"u32", R"({"v": 1.5})",
       "err invalid args `v` for command `u32`: invalid type: floating point `1.5`, expected u32"},
      {"u32", R"({"v": 2.0})",
       "err invalid args `v` for command `u32`: invalid type: floating point `2.0`, expected u32"},
      {"u16", R"({"v": 65535})", "ok 65535"},
      {"u16", R"({"v": 65536})",
       "err invalid args `v` for command `u16`: invalid value: integer `65536`, expected u16"},
      {"index", R"({"v": 0})", "ok 0"},
      {"index", R"({"v": 18446744073709551615})", "ok 18446744073709551615"},
      {"index", R"({"v": -1})",
       "err invalid args `v` for command `index`: invalid value: integer `-1`, expected u64"},
      {"index", R"({"v": "1"})",
       R"(err invalid args `v` for command `index`: invalid type: string "1", expected u64)"},
      {"opt_bool", R"({})", "ok null"},
      {"opt_bool", R"({"v": null})", "ok null"},
      {"opt_bool", R"({"v": false})", "ok false"},
      {"opt_bool", R"({"v": 0})",
       "err invalid args `v` for command `opt_bool`: invalid type: integer `0`, expected a boolean"},
      {"texts", R"({"v": ["a", "b"]})", R"(ok ["a","b"])"},
      {"texts", R"({"v": []})", "ok []"},
      {"texts", R"({"v": ["a", 1]})",
       "err invalid args `v` for command `texts`: invalid type: integer `1`, expected a string"},
      {"texts", R"({"v": "a"})",
       R"(err invalid args `v` for command `texts`: invalid type: string "a", expected a sequence)"},
      {"bytes", R"({"v": [0, 255]})", "ok [0,255]"},
      {"bytes", R"({"v": []})", "ok []"},
      {"bytes", R"({"v": [1, 256]})",
       "err invalid args `v` for command `bytes`: invalid value: integer `256`, expected u8"},
      {"bytes", R"({"v": [-1]})",
       "err invalid args `v` for command `bytes`: invalid value: integer `-1`, expected u8"},
      {"bytes", R"({"v": [true]})",
       "err invalid args `v` for command `bytes`: invalid type: boolean `true`, expected u8"},
      {"bytes", R"({"v": {}})",
       "err invalid args `v` for command `bytes`: invalid type: map, expected a sequence"},
      {"opt_bytes", R"({"v": null})", "ok null"},
      {"opt_bytes", R"({"v": [7]})", "ok [7]"},
      {"opt_bytes", R"({"v": [300]})",
       "err invalid args `v` for command `opt_bytes`: invalid value: integer `300`, expected u8"},
      {"value", R"({"v": null})", "ok null"},
      {"value", R"({"v": {"a": [1]}})", R"(ok {"a":[1]})"},
      {"value", R"({})",
       "err invalid args `v` for command `value`: command value missing required key v"},
      {"rec", R"({"v": {"user": "anna"}})", R"(ok "anna")"},
      {"rec", R"({"v": {}})", "err invalid args `v` for command `rec`: missing field `user`"},
      {"rec", R"({})", "err invalid args `v` for command `rec`: command rec missing required key v"},
      {"opt_rec", R"({"v": null})", "ok null"},
      {"opt_rec", R"({"v": {"pass": 1}})",
       "err invalid args `v` for command `opt_rec`: missing field `user`"},
      {"noargs", R"(17)", R"(ok "done")"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call(reader_table(), c.name, c.payload), c.expect) << c.name << " " << c.payload;
}

TEST(DispatchReaders, RawPayloadFailsEveryKeyedReadButNotKeylessOnes) {
  // Starts with a blank because the command name is joined in front of it, giving for example:
  // command bool expected a value for key v.
  const std::string cause = " expected a value for key v but the IPC call used a bytes payload";
  // The opt_ readers fail here too: a bytes payload isn't treated as a missing key, which they
  // would answer with null.
  for (const char* name : {"bool", "opt_text", "opt_bool", "opt_bytes", "value", "opt_rec"}) {
    auto p = start(reader_table(), name, Bytes{1, 2, 3});
    ASSERT_TRUE(p->handled);
    EXPECT_EQ(table_line(p->future.get()), std::string("err invalid args `v` for command `") + name +
                                         "`: command " + name + cause);
  }
  auto p = start(reader_table(), "noargs", Bytes{1});
  EXPECT_EQ(table_line(p->future.get()), R"(ok "done")");
}

TEST(DispatchReaders, RawBodyAndHeadersCaseInsensitive) {
  // The handler asks for X-File-Name and finds x-file-name. The value comes back undecoded, with
  // %20 still in it.
  auto p = start(reader_table(), "file", Bytes{1, 2, 3}, nullptr, {{"x-file-name", "a%20b.pdf"}});
  EXPECT_EQ(table_line(p->future.get()), R"(ok {"name":"a%20b.pdf","size":3})");
  p = start(reader_table(), "file", Json::object());
  EXPECT_EQ(table_line(p->future.get()), R"(ok {"name":null,"size":null})");
}

// What a body takes from its call stays nowhere else: the raw body is
// moved, not copied, and a secret's bytes are gone from the argument object,
// a short one's from inside the string itself, also after a failed read.
TEST(DispatchReaders, TakenPayloadLeavesNoCopy) {
  qdx::shell::Invocation raw;
  raw.payload = Bytes(1 << 20, 7);
  // The address is taken before Call sees the payload. Moving a vector keeps its buffer and
  // copying makes a new one, so an equal address below proves that the 1048576 bytes were moved.
  const std::uint8_t* file = std::get<Bytes>(raw.payload).data();
  Call from_raw(raw);
  std::optional<Bytes> body = from_raw.take_raw_body();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->data(), file);
  EXPECT_FALSE(from_raw.take_secret("pin"));

  for (bool failed_before : {false, true}) {
    qdx::shell::Invocation inv;
    // Two lengths for two storage cases: four characters fit inside the string object itself in
    // the common libraries, 44 don't and live on the heap. n is no string, so take_secret has a
    // wrong type to meet.
    inv.payload = Json{{"pin", "4711"}, {"key", std::string(44, 'k')}, {"n", 5}};
    Json& args = std::get<Json>(inv.payload);
    const char* pin_bytes = args["pin"].get_ref<std::string&>().data();
    const char* key_bytes = args["key"].get_ref<std::string&>().data();
    Call c(inv);
    EXPECT_FALSE(c.take_raw_body());
    if (failed_before) (void)c.text("absent");
    std::optional<std::string> pin = c.take_secret("pin");
    std::optional<std::string> key = c.take_secret("key");
    EXPECT_EQ(std::string_view(pin_bytes, 4), std::string_view("\0\0\0\0", 4)) << failed_before;
    EXPECT_EQ(args["key"], "");
    EXPECT_EQ(args["pin"], "");
    EXPECT_FALSE(c.take_secret("n"));
    EXPECT_FALSE(c.take_secret("absent"));
    if (failed_before) {
      EXPECT_FALSE(pin);
      EXPECT_FALSE(key);
      // Reading through key_bytes is valid here because nothing was moved out: the string in args
      // still owns the buffer although its length is now zero.
      EXPECT_EQ(std::string_view(key_bytes, 44), std::string(44, '\0')) << "still its buffer, overwritten";
      continue;
    }
    EXPECT_TRUE(c.ok()) << "no error of its own";
    EXPECT_EQ(pin, "4711");
    ASSERT_EQ(key, std::string(44, 'k'));
    // On success the heap buffer itself changes hands, so it isn't zeroed: key now owns the very
    // bytes that the argument object held.
    EXPECT_EQ(key->data(), key_bytes);
  }
}

TEST(DispatchReaders, FirstFailingKeyInReadingOrderIsNamed) {
  const auto& t = reader_table();
  EXPECT_EQ(call(t, "watch", "{}"),
            "err invalid args `account` for command `watch`: command watch missing required key "
            "account");
  // Both keys are bad here, account missing and on of the wrong type; account is named because it
  // is read first.
  EXPECT_EQ(call(t, "watch", R"({"on": "yes"})"),
            "err invalid args `account` for command `watch`: command watch missing required key "
            "account");
  EXPECT_EQ(call(t, "watch", R"({"account": "x"})"),
            "err invalid args `on` for command `watch`: command watch missing required key on");
  EXPECT_EQ(call(t, "watch", R"({"account": "x", "on": true})"), R"(ok ["x",true])");
}

TEST(DispatchReaders, CallingWindowIsReadFirstAndMayBeMissing) {
  const auto& t = reader_table();
  // title is missing as well, but the window is asked for first and its error wins. The label main
  // below comes from the fake window's base class.
  EXPECT_EQ(call(t, "titled", "{}"), "err current webview is not a WebviewWindow");
  EXPECT_EQ(call(t, "titled", R"({"title": "T"})", std::make_shared<FakeWindow>()),
            R"(ok "main:T")");
}

TEST(DispatchLookup, ExactNameOnly) {
  CommandTable t;
  t.add("mail_call", Run::Sync, [](Call& c) { c.reply(Answer::ok(1)); });
  t.add("x", Run::Sync, [](Call&) {});
  // Near misses of mail_call: another case, a blank at either end, one letter less or more. The
  // empty and the very long name check the lookup's edges in length.
  for (const char* name : {"Mail_call", " mail_call", "mail_call ", "mail_cal", "mail_calls",
                           "", "a_very_long_name_without_bucket"}) {
    auto p = start(t, name, Json::object());
    EXPECT_FALSE(p->handled) << name;
    // An unhandled call leaves respond alone, so whoever dispatched it can still answer.
    EXPECT_FALSE(p->answered_now()) << name;
  }
  EXPECT_EQ(call(t, "mail_call", "{}"), "ok 1");
  EXPECT_EQ(call(t, "x", "{}"), "ok null");  // a body that returns nothing answers null
  EXPECT_THROW(t.add("mail_call", Run::Async, [](Call&) {}), std::invalid_argument);
  EXPECT_THROW(t.add("", Run::Sync, [](Call&) {}), std::invalid_argument);
}

TEST(DispatchRun, SyncRunsOnCallerAsyncReturnsBeforeReadingArguments) {
  // Holds the slow body back until the test opens the gate. If dispatch waited for the task, start
  // would return only after the 30 second limit ran out, and the answer would already be there.
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  auto task_thread = std::make_shared<std::thread::id>();
  CommandTable t;
  t.add("slow", Run::Async, [opened, task_thread](Call& c) {
    *task_thread = std::this_thread::get_id();
    opened.wait_for(std::chrono::seconds(30));
    c.boolean("v");
  });
  std::thread::id sync_thread;
  t.add("quick", Run::Sync, [&sync_thread](Call& c) {
    sync_thread = std::this_thread::get_id();
    c.boolean("v");
  });

  auto p = start(t, "slow", Json::object());
  EXPECT_TRUE(p->handled);
  EXPECT_FALSE(p->answered_now());  // the dispatcher did not wait for the task
  gate->set_value();
  // get also orders the threads: the task wrote its id before it answered, so task_thread may be
  // read after this line and not before.
  EXPECT_EQ(table_line(p->future.get()),
            "err invalid args `v` for command `slow`: command slow missing required key v");
  EXPECT_NE(*task_thread, std::this_thread::get_id());

  auto q = start(t, "quick", Bytes{});
  EXPECT_TRUE(q->answered_now());
  EXPECT_EQ(sync_thread, std::this_thread::get_id());
}

// An asynchronous command with a spawner of its own: the dispatcher hands
// it the whole invocation and runs nothing itself; the spawner's task reads
// the arguments and answers through the same channel.
std::shared_ptr<qdx::shell::Invocation> g_spawned;
void keep_invocation(std::shared_ptr<qdx::shell::Invocation> inv) { g_spawned = std::move(inv); }

TEST(DispatchRun, SpawnerStartsTheTaskItself) {
  CommandTable t;
  bool ran = false;
  t.add("placed", Run::Async, [&ran](Call& c) {
    ran = true;
    c.boolean("v");
  }, keep_invocation);
  auto p = start(t, "placed", Json::object());
  EXPECT_TRUE(p->handled);
  ASSERT_TRUE(g_spawned);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(p->answered_now());
  // Plays the spawner's task: run_handler runs a body against the kept invocation and sends the
  // recorded argument error through respond, the same callback that start set up.
  qdx::run_handler([&ran](Call& c) {
    ran = true;
    c.boolean("v");
  }, *g_spawned);
  EXPECT_TRUE(ran);
  EXPECT_EQ(table_line(p->future.get()), "err invalid args `v` for command `placed`: command placed missing required key v");
  g_spawned.reset();
}

TEST(DispatchRun, ThrowingBodyStillAnswersOnce) {
  EXPECT_EQ(call(reader_table(), "throws", "{}"), "err kaputt");
}

// The blocking pool in its stop, for as long as this lives: a job holds the
// join open.
class StoppingPool {
 public:
  StoppingPool() {
    // One worker blocks in this job until release_ is set. The future is captured by copy, so the
    // job doesn't depend on this object's members.
    qdx::shared_workers().post([held = held_] { held.wait(); });
    // stop waits for the running job, so it needs a thread of its own; on this one it would not
    // return. The loop below then waits until the pool reports stopping, so that posts made after
    // the constructor meet a closing pool.
    stopper_ = std::thread([] { qdx::shared_workers().stop(); });
    while (!qdx::shared_workers().stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The order matters: joining first would deadlock, because stopper_ waits for the job and the
  // job waits for release_.
  ~StoppingPool() {
    release_.set_value();
    stopper_.join();
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> held_ = release_.get_future().share();
  std::thread stopper_;
};

// Given to a row as its last argument, it turns the cause of a failure into that row's own
// wording. Rows without it answer with the bare cause.
qdx::shell::Answer prefixed(std::string cause) { return Answer::err_text("abgebrochen: " + cause); }

TEST(DispatchRun, PoolRowsRunOnThePoolAndAlwaysAnswer) {
  CommandTable t;
  auto thread = std::make_shared<std::thread::id>();
  t.add("blocks", Run::Pool, [thread](Call& c) {
    *thread = std::this_thread::get_id();
    auto v = c.boolean("v");
    if (!c.ok()) return;
    c.reply(Answer::ok(v));
  });
  t.add("throws", Run::Pool, [](Call&) { throw std::runtime_error("kaputt"); }, nullptr, prefixed);
  // An int isn't a std::exception and has no what text, so it gets the same fallback as an
  // exception whose text is empty.
  t.add("throws_nothing", Run::Pool, [](Call&) { throw 7; });
  t.add("throws_empty", Run::Pool, [](Call&) { throw std::runtime_error(""); });
  // Takes the answer away and drops it, as a body whose callback never
  // comes back would.
  t.add("drops", Run::Pool, [](Call& c) { (void)c.take_responder(); }, nullptr, prefixed);

  EXPECT_EQ(call(t, "blocks", R"({"v": true})"), "ok true");
  EXPECT_NE(*thread, std::this_thread::get_id());
  EXPECT_EQ(call(t, "blocks", "{}"), "err invalid args `v` for command `blocks`: command blocks missing required key v");
  EXPECT_EQ(call(t, "throws", "{}"), "err abgebrochen: kaputt");
  EXPECT_EQ(call(t, "throws_nothing", "{}"), "err unbekannter Fehler");
  EXPECT_EQ(call(t, "throws_empty", "{}"), "err unbekannter Fehler");
  // Pending still holds the promise, so this answer can't come from a broken promise: destroying
  // the responder unused is what sends it, through prefixed.
  EXPECT_EQ(call(t, "drops", "{}"), "err abgebrochen: das Programm wird beendet");

  StoppingPool stopping;
  *thread = {};
  EXPECT_EQ(call(t, "blocks", R"({"v": true})"), "err das Programm wird beendet");
  EXPECT_EQ(*thread, std::thread::id()) << "a refused job does not run";
  EXPECT_EQ(call(t, "throws", "{}"), "err abgebrochen: das Programm wird beendet");
}

// A FakeApp whose GUI thread is a queue the test runs.
class QueuedGui : public FakeApp {
 public:
  // Returning false drops fn without running it, which tells the caller that the loop has ended.
  bool run_on_gui(std::function<void()> fn) override {
    if (!running) return false;
    queue.push_back(std::move(fn));
    return true;
  }
  std::vector<std::function<void()>> queue;
  bool running = true;
};

TEST(DispatchRun, GuiRowsQueueInTheOrderOfTheCalls) {
  CommandTable t;
  std::vector<std::string> order;
  t.add("window", Run::Gui, [&order](Call& c) {
    auto v = c.text("v");
    if (!c.ok()) return;
    order.push_back(v);
    c.reply(Answer::ok(v));
  });
  auto app = std::make_shared<QueuedGui>();
  std::vector<std::future<Answer>> answers;
  for (const char* v : {"1", "2", "3"}) {
    auto promise = std::make_shared<std::promise<Answer>>();
    answers.push_back(promise->get_future());
    // Filled by position: name, payload, headers, window, app, respond.
    qdx::shell::Invocation inv{"window", Json{{"v", v}}, {}, nullptr, app,
                               [promise](Answer a) { promise->set_value(std::move(a)); }};
    ASSERT_TRUE(t.dispatch(inv));
  }
  EXPECT_TRUE(order.empty()) << "nothing runs before the GUI thread takes it";
  for (auto& fn : app->queue) fn();
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(table_line(answers[2].get()), "ok \"3\"");

  // A loop that no longer runs, and one that drops what it was given.
  app->running = false;
  auto refused = std::make_shared<std::promise<Answer>>();
  qdx::shell::Invocation inv{"window", Json{{"v", "4"}}, {}, nullptr, app,
                             [refused](Answer a) { refused->set_value(std::move(a)); }};
  // run_on_gui refuses this call, yet dispatch still returns true: the name is known, and the
  // refusal arrives as the answer.
  ASSERT_TRUE(t.dispatch(inv));
  EXPECT_EQ(table_line(refused->get_future().get()), "err Anwendung beendet");
  app->running = true;
  // Removes the three functions that have already run, so the next clear drops only the call with
  // 5. Their calls are answered, and destroying them sends nothing more.
  app->queue.clear();
  auto dropped = std::make_shared<std::promise<Answer>>();
  qdx::shell::Invocation again{"window", Json{{"v", "5"}}, {}, nullptr, app,
                               [dropped](Answer a) { dropped->set_value(std::move(a)); }};
  ASSERT_TRUE(t.dispatch(again));
  app->queue.clear();
  EXPECT_EQ(table_line(dropped->get_future().get()), "err Anwendung beendet");
}

TEST(CommandTableReal, SpellcheckConfigure) {
  auto w = std::make_shared<FakeWindow>();
  const auto& t = qdx::command_table();
  // Codes are trimmed and take an underscore, so de-DE and the padded de_DE become one entry. x y
  // is dropped, and after de_DE, en_US, fr and it the list is full at four, so es falls away.
  EXPECT_EQ(call(t, "spellcheck_configure",
                 R"({"enabled": true, "languages": ["de-DE", " de_DE ", "en-US", "x y", "fr", "it", "es"]})",
                 w),
            "ok null");
  EXPECT_EQ(call(t, "spellcheck_configure", R"({"enabled": false, "languages": []})", w),
            "ok null");
  ASSERT_EQ(w->spellcheck.size(), 2u);
  EXPECT_TRUE(w->spellcheck[0].first);
  EXPECT_EQ(w->spellcheck[0].second, (std::vector<std::string>{"de_DE", "en_US", "fr", "it"}));
  EXPECT_FALSE(w->spellcheck[1].first);
  EXPECT_TRUE(w->spellcheck[1].second.empty());

  // Argument errors keep the body from running.
  EXPECT_EQ(call(t, "spellcheck_configure", R"({"enabled": "yes", "languages": []})", w),
            R"(err invalid args `enabled` for command `spellcheck_configure`: invalid type: string "yes", expected a boolean)");
  EXPECT_EQ(call(t, "spellcheck_configure", R"({"enabled": true})", w),
            "err invalid args `languages` for command `spellcheck_configure`: command "
            "spellcheck_configure missing required key languages");
  EXPECT_EQ(call(t, "spellcheck_configure", R"({"enabled": true, "languages": []})"),
            "err current webview is not a WebviewWindow");
  EXPECT_EQ(w->spellcheck.size(), 2u);
}

// The web interface's whole vocabulary: exactly these names, each with its
// run kind; anything else is not handled.
TEST(CommandTableReal, HoldsExactlyTheInterfaceCommandsWithTheirRunKinds) {
  using qdx::Run;
  // A new command needs a line here with its run kind, and the totals below move with it: 64
  // names, of which 25 don't run as Sync.
  const std::vector<std::pair<std::string, Run>> expected = {
      {"mail_call", Run::Async}, {"mail_diagnose", Run::Async}, {"mail_forget", Run::Async},
      {"mail_watch", Run::Sync},
      {"mail_window_open", Run::Async}, {"mail_window_close", Run::Sync}, {"mail_window_main", Run::Sync},
      {"mail_window_remember", Run::Sync}, {"mail_window_restore", Run::Sync}, {"mail_window_title", Run::Sync},
      {"background_configure", Run::Sync}, {"background_next_event", Run::Sync},
      {"background_tray_available", Run::Sync}, {"background_unread", Run::Sync}, {"launch_take", Run::Sync},
      {"launch_read", Run::Sync}, {"notify_show", Run::Pool}, {"reset_local_database", Run::Sync},
      {"spellcheck_configure", Run::Sync},
      {"oauth_window", Run::Gui}, {"oauth_loopback_listen", Run::Sync}, {"oauth_loopback_wait", Run::Pool},
      {"ews_http", Run::Async}, {"ews_forget", Run::Sync}, {"dns_query", Run::Pool},
      {"vault_keystore_available", Run::Pool}, {"vault_key_load", Run::Pool}, {"vault_key_store", Run::Pool},
      {"vault_key_delete", Run::Pool}, {"smime_store_list", Run::Pool}, {"smime_store_sign", Run::Pool},
      {"smime_store_decrypt", Run::Pool},
      {"clear_temp_files", Run::Sync}, {"local_edit_open", Run::Sync}, {"local_edit_read", Run::Sync},
      {"local_edit_done", Run::Sync}, {"open_attachment", Run::Pool}, {"save_attachment", Run::Async},
      {"reveal_attachment", Run::Sync}, {"copy_attachment_file", Run::Pool}, {"drag_stage", Run::Pool},
      {"drag_start", Run::Async}, {"snip_system", Run::Pool}, {"snip_cancel", Run::Sync},
      {"default_mail_status", Run::Sync}, {"default_mail_set", Run::Sync}, {"default_mail_mapi", Run::Sync},
      {"desktop_info", Run::Sync}, {"quick_actions_set", Run::Sync}, {"read_policy_file", Run::Sync},
      {"linux_silent_update", Run::Pool}, {"linux_silent_update_available", Run::Sync},
      {"dictation_local_status", Run::Sync}, {"dictation_local_download", Run::Pool},
      {"dictation_local_transcribe", Run::Pool}, {"list_mail_signatures", Run::Sync},
      {"thunderbird_profiles", Run::Sync}, {"thunderbird_files", Run::Sync}, {"thunderbird_read", Run::Sync},
      {"thunderbird_read_signature", Run::Sync}, {"emclient_locations", Run::Sync},
      {"emclient_files", Run::Sync}, {"emclient_data_dir", Run::Sync}, {"emclient_read", Run::Sync},
  };
  ASSERT_EQ(expected.size(), 64u);
  std::vector<std::string> names;
  int async = 0;
  for (const auto& [name, run] : expected) {
    names.push_back(name);
    // Counts every kind but Sync, not Async alone: 7 Async, 17 Pool and 1 Gui make the 25.
    if (run != Run::Sync) ++async;
  }
  EXPECT_EQ(async, 25);
  // adjacent_find sees only neighbouring duplicates, so the names have to be sorted first. The
  // comparison with names() below relies on the same order and fails on a missing name as well as
  // on an extra one.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a name twice";

  const auto& t = qdx::command_table();
  EXPECT_EQ(t.names(), names);
  for (const auto& [name, run] : expected) {
    auto got = t.run_of(name);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(*got, run) << name;
  }
}

// Every row whose work runs on the blocking pool answers while the program
// ends, when the pool takes no job any more: its own text where it has one.
TEST(CommandTableReal, PoolRowsAnswerWhileThePoolStops) {
  const std::string ending = "das Programm wird beendet";
  // Stands for a file's bytes as a JSON array; the file name travels in the x-file-name header,
  // which the loop below sends with each row.
  const Json raw_file = Json::array({104, 105});
  struct Row {
    const char* name;
    Json payload;
    // The arguments are complete, so each expected answer comes from the pool's refusal and not
    // from an argument check. vault_keystore_available is the one row that answers with a value,
    // false, instead of an error.
    std::string answer;
  } rows[] = {
      {"vault_keystore_available", Json::object(), "ok false"},
      {"vault_key_load", Json::object(), "err " + ending},
      {"vault_key_store", {{"key", std::string(43, 'A') + "="}}, "err " + ending},
      {"vault_key_delete", Json::object(), "err " + ending},
      {"smime_store_list", Json::object(), "err " + ending},
      {"smime_store_sign", {{"thumbprint", std::string(40, 'a')}, {"digest", std::string(43, 'A') + "="}},
       "err " + ending},
      {"smime_store_decrypt", {{"thumbprint", std::string(40, 'a')}, {"data", "AAAA"}, {"padding", "pkcs1"}},
       "err " + ending},
      {"oauth_loopback_wait", {{"port", 1}}, "err " + ending},
      {"dns_query", {{"name", "example.test"}, {"kind", "MX"}}, "err DNS-Abfrage abgebrochen (" + ending + ")"},
      {"drag_stage", raw_file, "err " + ending},
      {"copy_attachment_file", raw_file, "err " + ending},
      {"open_attachment", raw_file, "err " + ending},
      {"dictation_local_download", Json::object(), "err Laden abgebrochen: " + ending},
      {"dictation_local_transcribe", {{"samples", ""}, {"lang", "de"}}, "err Spracherkennung abgebrochen: " + ending},
      {"snip_system", {{"mode", "area"}}, "err " + ending},
      {"linux_silent_update", Json::object(), "err Update nicht möglich: " + ending},
      {"notify_show", {{"title", "t"}, {"body", "b"}, {"tag", "x"}, {"silent", false}}, "err channel closed"},
  };
  const auto& t = qdx::command_table();
  std::vector<std::string> listed, pool_rows;
  for (const auto& r : rows) listed.push_back(r.name);
  // Comes out sorted because names() is, which is why only listed gets sorted. A new Pool row
  // without a line above fails the comparison.
  for (const auto& name : t.names())
    if (t.run_of(name) == Run::Pool) pool_rows.push_back(name);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(pool_rows, listed) << "every pool row has its line here";

  // Built after the table checks and alive until the end of the test, so every call in the loop
  // meets a pool that refuses jobs.
  StoppingPool stopping;
  for (const auto& r : rows) {
    auto p = start(t, r.name, r.payload, std::make_shared<FakeWindow>(), {{"x-file-name", "a.txt"}});
    ASSERT_TRUE(p->handled) << r.name;
    // The limit turns a lost answer into a failure that names its row; the get below would
    // otherwise block forever.
    ASSERT_EQ(p->future.wait_for(std::chrono::seconds(5)), std::future_status::ready) << r.name << " hangs";
    EXPECT_EQ(table_line(p->future.get()), r.answer) << r.name;
  }
}

TEST(CommandTableReal, UnknownNamesAreNotHandled) {
  const auto& t = qdx::command_table();
  EXPECT_TRUE(t.contains("clear_temp_files"));
  for (const char* name : {"read_policy_file", "default_mail_status", "default_mail_set", "default_mail_mapi",
                           "desktop_info", "quick_actions_set", "linux_silent_update_available",
                           "linux_silent_update"})
    EXPECT_TRUE(t.contains(name)) << name;
  for (const char* name : {"Spellcheck_configure", "spellcheck_configur", "clear_temp_file",
                           "plugin:clear_temp_files", "no_such_command"}) {
    // respond, app and window stay empty, so an unknown name has to be turned down before any of
    // them is used.
    qdx::shell::Invocation inv;
    inv.name = name;
    inv.payload = Json::object();
    EXPECT_FALSE(qdx::dispatch_command(inv)) << name;
  }
}

}  // namespace
