#include "app/startup_env.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace qdx;

namespace {

using qdx::test::TempDir;

void write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

// One fake /proc entry: a folder with a comm file, owned by uid.
void add_proc(const fs::path& root, const std::string& name, const std::string& comm, uid_t uid) {
  fs::create_directories(root / name);
  write(root / name / "comm", comm);
  ASSERT_EQ(::chown((root / name).c_str(), uid, static_cast<gid_t>(-1)), 0);
}

struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  explicit EnvGuard(std::string n) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
  }
  ~EnvGuard() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

}  // namespace

TEST(FindSameNameProcesses, FiltersByNameUserAndPid) {
  TempDir proc;
  const uid_t me = ::geteuid();
  const uid_t other = me + 4711;
  const bool can_chown = me == 0;
  add_proc(proc.path, "100", "qdx\n", me);                    // same name, same user
  add_proc(proc.path, "101", "anders\n", me);                 // other name
  add_proc(proc.path, "102", "qdx\n", can_chown ? other : me);  // other user
  add_proc(proc.path, "103", "qdx\n", me);                    // our own pid
  add_proc(proc.path, "self", "qdx\n", me);                   // not a number
  add_proc(proc.path, "4294967296", "qdx\n", me);             // beyond 32 bits
  add_proc(proc.path, "104", "qdx-2\n", me);                  // prefix only
  add_proc(proc.path, "105", "\xff\n", me);                   // comm not UTF-8
  fs::create_directories(proc.path / "106");                  // comm missing
  fs::create_directories(proc.path / "108" / "comm");         // comm unreadable: the read fails
  write(proc.path / "107", "a file, not a process folder");

  auto sorted = [](std::vector<std::uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(find_same_name_processes(103, "qdx", me, proc.path)), std::vector<std::uint32_t>{100})
      << "own uid known";
  if (can_chown) {
    EXPECT_EQ(sorted(find_same_name_processes(103, "qdx", other, proc.path)),
              std::vector<std::uint32_t>{102});
  }
  EXPECT_EQ(sorted(find_same_name_processes(103, "qdx", std::nullopt, proc.path)),
            (std::vector<std::uint32_t>{100, 102}))
      << "uid unknown: every process of the name counts";
  EXPECT_TRUE(find_same_name_processes(103, "qdx", me, (proc.path / "missing").string()).empty());
}

TEST(HasPortalDescriptions, NeedsAnEntryWithPortalExtension) {
  TempDir a, b;
  write(a.path / ".portal", "");  // a dot file has no extension
  write(a.path / "gtk.portal.bak", "");
  EXPECT_FALSE(has_portal_descriptions({a.path, b.path / "missing"}));
  write(b.path / "gtk.portal", "");
  EXPECT_TRUE(has_portal_descriptions({a.path / "missing", b.path}));
}

TEST(AdjustEnvironment, KeepsUserValuesAndAddsOnlyWhenUnset) {
  EnvGuard dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER"), portal("GTK_USE_PORTAL");

  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", 1);
  ::unsetenv("GTK_USE_PORTAL");
  adjust_environment(false);
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "0");
  EXPECT_EQ(std::getenv("GTK_USE_PORTAL"), nullptr) << "no portals, no GTK_USE_PORTAL";

  // A value that is not UTF-8 is still the user's value.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "\xff\xfe", 1);
  ::setenv("GTK_USE_PORTAL", "\xc3", 1);
  adjust_environment(true);
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "\xff\xfe");
  EXPECT_STREQ(std::getenv("GTK_USE_PORTAL"), "\xc3");

  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  ::unsetenv("GTK_USE_PORTAL");
  adjust_environment(true);
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  EXPECT_STREQ(std::getenv("GTK_USE_PORTAL"), "1");
}

TEST(FileChooserPortal, DescriptionsNameTheBackendInterface) {
  TempDir a, b;
  write(a.path / "gnome-keyring.portal", "[portal]\nDBusName=org.freedesktop.secrets\n"
                                         "Interfaces=org.freedesktop.impl.portal.Secret;\n");
  write(a.path / "notes.txt", "Interfaces=org.freedesktop.impl.portal.FileChooser;\n");
  EXPECT_FALSE(describes_file_chooser({a.path, b.path / "missing"})) << "a secret backend only";
  write(b.path / "gtk.portal", "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.gtk\n"
                               "Interfaces=org.freedesktop.impl.portal.Settings; org.freedesktop.impl.portal.FileChooser ;\n");
  EXPECT_TRUE(describes_file_chooser({a.path, b.path}));
}

// Whether GTK is sent to the portal, decided on a bus of the test's own: a
// description alone (gnome-keyring ships one) is no portal.
TEST(FileChooserPortal, UsedOnlyWhenAPortalOffersTheFileChooser) {
  TempDir work, services, keyring_only, with_chooser;
  write(keyring_only.path / "gnome-keyring.portal", "[portal]\nInterfaces=org.freedesktop.impl.portal.Secret;\n");
  write(with_chooser.path / "gtk.portal", "[portal]\nInterfaces=org.freedesktop.impl.portal.FileChooser;\n");
  write(services.path / "portal.service",
        "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/bin/false\n");
  EnvGuard address("DBUS_SESSION_BUS_ADDRESS");
  const auto limit = std::chrono::milliseconds(3000);
  struct Case {
    const char* name;
    bool activatable;         // the bus can start the portal
    const char* running;      // the fake portal's mode, or none running
    const TempDir* descriptions;
    bool usable;
  } cases[] = {
      {"no portal at all", false, nullptr, &with_chooser, false},
      {"can be started, its backends serve files", true, nullptr, &with_chooser, true},
      {"can be started, only a keyring backend", true, nullptr, &keyring_only, false},
      {"running with a file chooser", false, "answer:0", &keyring_only, true},
      {"running without a file chooser", false, "none", &with_chooser, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    test::PrivateBus bus(work.path / std::to_string(n++), c.activatable ? services.path : fs::path());
    ASSERT_TRUE(bus.ok()) << c.name;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    pid_t portal = -1;
    if (c.running) {
      portal = test::start_child({std::string(QDX_TEST_PEERS) + "/fake_file_portal.py", c.running},
                                 {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
      for (int i = 0; i < 300 && !bus.has_owner("org.freedesktop.portal.Desktop"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(file_chooser_portal_usable({c.descriptions->path}, limit), c.usable) << c.name;
    test::stop_child(portal);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  EXPECT_FALSE(file_chooser_portal_usable({with_chooser.path}, limit)) << "no session bus";
}

// Runs under a process name of its own, so that another run of this test
// binary elsewhere cannot count as an older instance.
class WaitForPreviousInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    ::prctl(PR_GET_NAME, old_name_);
    std::string name = "qdxw" + std::to_string(::getpid());
    ::prctl(PR_SET_NAME, name.c_str());
  }
  void TearDown() override {
    ::prctl(PR_SET_NAME, old_name_);
  }
  char old_name_[17] = {};
};

TEST_F(WaitForPreviousInstance, ReturnsAtOnceWithoutOtherInstance) {
  StartupLimits t;
  t.previous_instance_max = std::chrono::minutes(5);  // a hang would show, not pass
  auto start = std::chrono::steady_clock::now();
  wait_for_previous_instance(t);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

// A forked child carries our name and user, so it counts as an older instance.
TEST_F(WaitForPreviousInstance, WaitsWhileTwinRunsAndEndsWhenItExits) {
  StartupLimits t;
  t.previous_instance_poll = std::chrono::milliseconds(10);
  t.previous_instance_max = std::chrono::milliseconds(300);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // A failure below must not leave the twin paused, holding the test's pipes.
  struct KillOnExit {
    pid_t pid;
    ~KillOnExit() {
      if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } guard{child};
  auto start = std::chrono::steady_clock::now();
  wait_for_previous_instance(t);
  EXPECT_GE(std::chrono::steady_clock::now() - start, t.previous_instance_max) << "gave up too early";

  // With a long limit, the wait must end because the twin is gone. A thread
  // reaps it, as a zombie still has its /proc entry.
  t.previous_instance_max = std::chrono::minutes(5);
  std::thread reaper([child] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  });
  start = std::chrono::steady_clock::now();
  wait_for_previous_instance(t);
  reaper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}
