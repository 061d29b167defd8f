/*
 * Tests the text form of the window state and the store that keeps it in memory and on disk.
 * parse_state and write_state are first checked on plain text. The store tests then use a
 * temporary folder: changes are made in memory, save asks a background writer to put them into
 * fenster.json, and flush waits for that writer. A test that reads the file therefore has to
 * flush, wait for the callback of a save, or let the store end first. A new store on the same
 * folder shows what an earlier one left there.
 */
#include "app/windows/window_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

namespace qdx::app::windows {
namespace {
namespace fs = std::filesystem;

// A text is accepted whole or not at all. Repeated fields are errors and unknown ones are skipped,
// but lage is a map by kind, so a kind may come twice and the last one wins.
TEST(WindowStateReader, Table) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  // An array can stand for an object, with its values in field order: [600,700,null,5] gives
  // width, height, x and y. The fifth, maximized, may be left out, but three values are too few.
  const Case cases[] = {
      {"empty object is defaults", "{}", true},
      {"empty array is defaults", "[]", true},
      {"value then line break", "{\"merken\":false}\n", true},
      {"white space around", " \t\r\n{} \r\n", true},
      {"anything else after the value", "{} x", false},
      {"merken null", "{\"merken\":null}", false},
      {"open window without title", R"({"offen":[{"label":"lesen-1","kind":"mail","query":"q"}]})", false},
      {"geometry without height", R"({"lage":{"mail":{"width":900}}})", false},
      {"duplicate field", R"({"merken":true,"merken":false})", false},
      {"duplicate field inside a geometry", R"({"lage":{"mail":{"width":1,"width":2,"height":3}}})", false},
      {"kind given twice is no error", R"({"lage":{"mail":{"width":1,"height":2},"mail":{"width":3,"height":4}}})",
       true},
      {"unknown key skipped", R"({"zusatz":{"a":[1,2]},"merken":true})", true},
      {"width as text", R"({"lage":{"mail":{"width":"900","height":800}}})", false},
      {"offen as object", R"({"offen":{}})", false},
      {"geometry as array of four", R"({"lage":{"chat":[600,700,null,5]}})", true},
      {"geometry as array of three", R"({"lage":{"chat":[600,700,null]}})", false},
      {"open window as array of four", R"({"offen":[["lesen-1","mail","fenster=mail&","T"]]})", true},
      {"state as array of four elements", "[{},[],true,1]", false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_state(c.text).ok(), c.ok) << c.name;

  auto dup = parse_state(R"({"offen":[],"offen":[]})");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "duplicate field `offen`");
  auto missing = parse_state(R"({"lage":{"mail":{}}})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing field `width`");
  auto later = parse_state(R"({"lage":{"mail":{"width":1,"height":2},"mail":{"width":3,"height":4}}})");
  EXPECT_EQ(later->lage.at("mail").width, 3);
}

// Fixes the output to the byte: field order, no white space, whole numbers with .0, a missing x as
// null, quotes escaped, and ä and ö left as they are.
TEST(WindowStateWriter, ExactForm) {
  State s;
  s.lage["mail"] = {900, 800.5, std::nullopt, -12, true};
  s.offen.push_back({"lesen-1a", "mail", "fenster=mail&id=1", "Betreff \"x\" äö"});
  s.merken = false;
  EXPECT_EQ(write_state(s),
            R"({"lage":{"mail":{"width":900.0,"height":800.5,"x":null,"y":-12.0,"maximized":true}},)"
            R"("offen":[{"label":"lesen-1a","kind":"mail","query":"fenster=mail&id=1","title":"Betreff \"x\" äö"}],)"
            R"("merken":false})");
  auto back = parse_state(write_state(s));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->lage.at("mail"), s.lage.at("mail"));
  EXPECT_EQ(back->offen, s.offen);
  EXPECT_EQ(format_number(0.1), "0.1");
  EXPECT_EQ(format_number(1e21), "1e21");
}

// Each call of store() makes a new store on the same folder, so a second one starts from what
// reached the disk.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qdx-wstate-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const char* name, const std::string& text) { std::ofstream(dir / name, std::ios::binary) << text; }
  std::string read(const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  WindowStateStore store() {
    return WindowStateStore([d = dir]() -> std::optional<fs::path> { return d; });
  }
  fs::path dir;
};

// Reading creates nothing: an empty folder gives the defaults, and the file appears with the first
// save.
TEST_F(Store, DefaultsAndNoFileUntilSave) {
  auto s = store();
  EXPECT_TRUE(s.snapshot().empty());
  EXPECT_TRUE(s.lock()->merken);
  EXPECT_FALSE(fs::exists(dir / "fenster.json"));
  s.save();
  ASSERT_TRUE(s.flush());
  EXPECT_EQ(read("fenster.json"), R"({"lage":{},"offen":[],"merken":true})");
}

// The geometry in lesefenster.json serves as the one for mail while fenster.json has none, and a
// save carries it over.
TEST_F(Store, LegacyGeometryOnlyWithoutMail) {
  write("lesefenster.json", R"({"width":700,"height":600,"x":5,"y":6})");
  {
    auto s = store();
    EXPECT_EQ(s.saved_geometry("mail")->width, 700);
    s.save();
    ASSERT_TRUE(s.flush());
    EXPECT_NE(read("fenster.json").find(R"("mail":{"width":700.0,"height":600.0,"x":5.0,"y":6.0,"maximized":false})"),
              std::string::npos);
  }
  // The first store ended with its block, so no late write can replace this text. Both files now
  // have a geometry for mail, and the 1000 from fenster.json wins over 700.
  write("fenster.json", R"({"lage":{"mail":{"width":1000,"height":900}}})");
  auto s = store();
  EXPECT_EQ(s.saved_geometry("mail")->width, 1000);
  EXPECT_EQ(read("lesefenster.json"), R"({"width":700,"height":600,"x":5,"y":6})") << "never changed";
}

TEST_F(Store, UnreadableFileMeansDefaults) {
  // The null for merken spoils the whole file, so the valid geometry beside it is not used either.
  write("fenster.json", R"({"merken":null,"lage":{"mail":{"width":1,"height":2}}})");
  auto s = store();
  EXPECT_TRUE(s.lock()->merken);
  EXPECT_FALSE(s.saved_geometry("mail"));

  // A folder in the file's place: the read fails, which must not throw.
  fs::remove(dir / "fenster.json");
  fs::create_directories(dir / "fenster.json");
  auto t = store();
  EXPECT_TRUE(t.lock()->merken);
  EXPECT_FALSE(t.saved_geometry("mail"));
}

TEST_F(Store, OpenWindowList) {
  auto s = store();
  {
    auto l = s.lock();
    l->offen = {{"lesen-1", "mail", "q1", "a"}, {"fenster-2", "chat", "q2", "b"}, {"lesen-1", "mail", "q3", "c"}};
  }
  // Takes out both old lesen-1 entries and appends the new one at the end, so three entries become
  // two and fenster-2 comes first. The title is cleaned on the way in.
  s.record_open_window("lesen-1", "mail", "q4", "\x01 Neu ");
  auto list = s.snapshot();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].label, "fenster-2");
  EXPECT_EQ(list[1], (OpenWindow{"lesen-1", "mail", "q4", "Neu"}));

  {
    // The braces end the hold on the state before the next call on the store.
    auto l = s.lock();
    l->offen.push_back({"fenster-2", "chat", "q5", "d"});
  }
  s.set_open_window_title("fenster-2", "Titel");
  list = s.snapshot();
  EXPECT_EQ(list[0].title, "Titel");
  EXPECT_EQ(list[2].title, "d") << "only the first entry of a label";

  // With merken off, snapshot hides the three entries that offen still has. Recording fenster-2
  // then removes both of its entries and leaves lesen-1.
  s.lock()->merken = false;
  EXPECT_TRUE(s.snapshot().empty());
  s.record_open_window("fenster-2", "chat", "q", "t");
  EXPECT_EQ(s.lock()->offen.size(), 1u) << "old entries removed, none appended";
}

// Saves from many threads: the file always holds a whole state, and the
// last change made is the one on disk.
TEST_F(Store, ConcurrentSavesLandInOrder) {
  auto s = store();
  std::vector<std::thread> threads;
  // Each thread records its own label ten times, and each record replaces the one before, so eight
  // entries remain. The one added after the join makes nine and must be last.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 10; ++i) {
        s.record_open_window("fenster-" + std::to_string(t), "chat", "fenster=chat&i=" + std::to_string(i), "t");
        s.save();
      }
    });
  for (auto& th : threads) th.join();
  s.record_open_window("lesen-ff", "mail", "fenster=mail&last", "t");
  s.save();
  ASSERT_TRUE(s.flush());
  auto back = parse_state(read("fenster.json"));
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->offen.size(), 9u);
  EXPECT_EQ(back->offen.back().label, "lesen-ff");
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "fenster.json") << "no temp left";
}

TEST_F(Store, FailedWriteKeepsOldFileAndMemory) {
  auto s = store();
  s.record_open_window("lesen-1", "mail", "fenster=mail&", "t");
  s.save();
  ASSERT_TRUE(s.flush());
  const std::string before = read("fenster.json");
  // Without write permission no new file can be made in the folder. flush still gives true below:
  // it tells that no write is pending, not that the write worked.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  s.record_open_window("lesen-2", "mail", "fenster=mail&", "t");
  s.save();
  ASSERT_TRUE(s.flush());
  // Given back before the checks, so that the next save can write and TearDown can remove the
  // folder.
  fs::permissions(dir, fs::perms::owner_all);
  // Root is not held back by these permissions, so its write goes through and the old text is
  // gone.
  if (getuid() != 0) {
    EXPECT_EQ(read("fenster.json"), before);
  }
  EXPECT_EQ(s.snapshot().size(), 2u);
  // Memory still has both entries, so a later save makes up for the failed one.
  s.save();
  ASSERT_TRUE(s.flush());
  EXPECT_EQ(parse_state(read("fenster.json"))->offen.size(), 2u);
}

// The writer's way to the folder can be held shut, as a slow disk would.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool shut = false;
  // Counts the threads inside pass; it is atomic because the test polls it without the mutex.
  std::atomic<int> waiting{0};
  void close() {
    std::lock_guard l(mu);
    shut = true;
  }
  void open() {
    {
      std::lock_guard l(mu);
      shut = false;
    }
    cv.notify_all();
  }
  // Waits while the gate is shut and goes straight through when it is open. The wait releases the
  // mutex, so open can still take it.
  void pass() {
    std::unique_lock l(mu);
    ++waiting;
    cv.wait(l, [&] { return !shut; });
    --waiting;
  }
};

// A save returns at once; saves asked while a write runs share one later
// write, which holds the last change; done runs after the file holds it.
TEST_F(Store, OneWriterCoalescesAndAnswersAfterTheWrite) {
  // Declared before the store so that it outlives it, because the store calls the gate through its
  // folder function.
  Gate gate;
  WindowStateStore s([&gate, d = dir]() -> std::optional<fs::path> {
    gate.pass();
    return d;
  });
  s.lock()->merken = true;  // loaded before the gate shuts
  gate.close();
  s.record_open_window("lesen-0", "mail", "fenster=mail&", "t");
  // The next line waits until the writer stands at the gate. Otherwise the later saves could join
  // this first write, and the count at the end would be 1.
  s.save();
  while (gate.waiting == 0) std::this_thread::yield();  // the first write is under way
  std::promise<std::string> on_disk;
  // Recording goes on while the writer is held, so the writer must not keep the state locked
  // there, or this loop would hang.
  for (int i = 1; i <= 50; ++i) {
    s.record_open_window("lesen-" + std::to_string(i), "mail", "fenster=mail&", "t");
    if (i == 50)
      s.save([&] { on_disk.set_value(read("fenster.json")); });
    else
      s.save();
  }
  // Every save returned while the gate holds the first write: none waited
  // for the disk.
  EXPECT_EQ(s.writes(), 0u);
  EXPECT_FALSE(s.flush(std::chrono::milliseconds(50))) << "the write is held";
  gate.open();
  auto text = on_disk.get_future().get();
  auto back = parse_state(text);
  ASSERT_TRUE(back.ok()) << text;
  // lesen-0 and the 50 labels from the loop make 51.
  EXPECT_EQ(back->offen.size(), 51u) << "done runs once its change is on disk";
  ASSERT_TRUE(s.flush());
  EXPECT_EQ(s.writes(), 2u) << "50 saves during one write share the next";
}

// The store's end writes what was asked, so a close just before exit
// is not lost.
TEST_F(Store, EndWritesWhatWasAsked) {
  {
    auto s = store();
    // No flush follows, so the store has to finish the pending write before its destructor
    // returns.
    s.record_open_window("lesen-1", "mail", "fenster=mail&", "t");
    s.save();
  }
  auto back = parse_state(read("fenster.json"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->offen.size(), 1u);
}

}  // namespace
}  // namespace qdx::app::windows
