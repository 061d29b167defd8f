#include "desktop/update/linux_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/fd.h"
#include "base/lines.h"
#include "platform/minisign.h"
#include "base/process.h"
#include "base/unicode_text.h"

namespace qdx::desktop::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMismatch = "Signatur passt nicht – Paket wird nicht installiert";
constexpr std::string_view kUnreadable = "Paket oder Signatur nicht lesbar";
constexpr std::string_view kNoPackageInfo = "Paketangaben nicht lesbar";

// Reads a file that the invoking user named. We run as root, so the last
// component must not be a symbolic link, the file must be a regular file
// (a FIFO would block, a device could act) and, when the invoking user is
// known, it must be that user's own file. More than cap bytes, also from a
// file that grows while it is read, is not what was staged.
std::optional<std::string> read_user_file(const fs::path& path, std::optional<uid_t> owner, std::size_t cap) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (owner && st.st_uid != *owner) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > cap) return std::nullopt;
  try {
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      if (data.size() + static_cast<std::size_t>(n) > cap) return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

bool write_new_file(const fs::path& path, std::string_view data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || write_all(fd.get(), data) != 0) return false;
  return fd.close();
}

// Removed and made again with mode 0700 from the start; only root can write
// into its parent, so nothing can be planted in between.
bool make_work_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  ::chmod(dir.c_str(), 0700);
  return true;
}

// ---- child processes ---------------------------------------------------

// What the package tools print here is a name, a version or a path; a
// megabyte is far past any of them.
constexpr std::size_t kMaxToolOutput = std::size_t{1} << 20;

bool is_plain_tool_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// ---- versions ----------------------------------------------------------

// Yields the numbers of a version text one part at a time.
class VersionParts {
 public:
  explicit VersionParts(std::string_view text) : rest_(text.substr(0, text.find_first_of("+-~"))) {}

  std::optional<std::uint64_t> next_version_part() {
    if (done_) return std::nullopt;
    const std::size_t dot = rest_.find('.');
    const std::string_view part = rest_.substr(0, dot);
    if (dot == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(dot + 1);
    }
    std::uint64_t value = 0;
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || ptr != part.data() + part.size()) return 0;
    return value;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

constexpr std::array<const char*, 2> kProductNames = {"quendarimox-app", "quendarimox.app"};

Result<std::pair<std::string, std::string>, std::string> read_package_info(bool rpm, const std::string& file) {
  std::string name, version;
  if (rpm) {
    const auto out = run_capture_stdout("rpm", {"-qp", "--qf", "%{NAME}\n%{VERSION}", file});
    if (!out) return err(std::string(kNoPackageInfo));
    const auto lines = split_lines(*out);
    if (lines.size() < 2) return err(std::string(kNoPackageInfo));
    name = lines[0];
    version = lines[1];
  } else {
    auto n = run_capture_stdout("dpkg-deb", {"-f", file, "Package"});
    auto v = run_capture_stdout("dpkg-deb", {"-f", file, "Version"});
    if (!n || !v) return err(std::string(kNoPackageInfo));
    name = std::move(*n);
    version = std::move(*v);
  }
  return std::pair{std::move(name), std::move(version)};
}

std::optional<std::string> installed_version(bool rpm) {
  for (const char* name : kProductNames) {
    if (rpm) {
      auto out = run_capture_stdout("rpm", {"-q", "--qf", "%{VERSION}", name});
      if (out && !out->empty() && out->find("not installed") == std::string::npos) return out;
    } else {
      auto out = run_capture_stdout("dpkg-query", {"-W", "-f=${Version}", name});
      if (out && !out->empty()) return out;
    }
  }
  return std::nullopt;
}

std::optional<uid_t> parse_uid(const char* text) {
  std::string_view s(text);
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() ||
      value >= std::numeric_limits<uid_t>::max()) {
    return std::nullopt;
  }
  return static_cast<uid_t>(value);
}

}  // namespace

std::optional<uid_t> invoking_uid_from_environment() {
  const char* text = std::getenv("PKEXEC_UID");
  if (!text) text = std::getenv("SUDO_UID");
  if (!text) return std::nullopt;
  // (uid_t)-1 is not a valid owner, so a garbled value refuses every file.
  return parse_uid(text).value_or(static_cast<uid_t>(-1));
}

UpdateEnv UpdateEnv::from_process() {
  UpdateEnv env;
  env.euid = ::geteuid();
  env.owner_uid = invoking_uid_from_environment();
  return env;
}

Result<std::string, std::string> decode_base64_text(std::string_view text) {
  auto bytes = base64_decode(trim_unicode_space(text));
  if (!bytes) return err(std::string("Signatur nicht lesbar: kein gültiges Base64"));
  if (!is_valid_utf8(*bytes)) return err(std::string("Signatur nicht lesbar"));
  return std::move(*bytes);
}

Result<Unit, std::string> verify_update_signature(std::string_view bytes, std::string_view sig_text,
                                                  std::string_view pubkey_b64) {
  auto key_text = decode_base64_text(pubkey_b64);
  if (!key_text) return err(std::move(key_text.error()));
  auto key = platform::minisign::parse_public_key(*key_text);
  if (!key) return err(fmt::format("Schlüssel ungültig: {}", key.error()));
  auto sig_file = decode_base64_text(sig_text);
  if (!sig_file) return err(std::move(sig_file.error()));
  auto sig = platform::minisign::parse_signature(*sig_file);
  if (!sig) return err(fmt::format("Signatur ungültig: {}", sig.error()));
  if (platform::minisign::verify(bytes, *sig, *key) != platform::minisign::Verdict::Valid) return err(std::string(kMismatch));
  return Unit{};
}

std::optional<std::string> run_capture_stdout(const std::string& program, const std::vector<std::string>& args,
                                              std::optional<std::chrono::milliseconds> limit) {
  // Standard error goes to the null device: it is not wanted, and a pipe
  // nobody reads could fill and block the tool.
  ProcessSpec spec{.program = program, .args = args};
  const auto run = run_process(spec, ProcessLimits{.max = limit, .max_output = kMaxToolOutput});
  if (!run.succeeded()) return std::nullopt;
  return std::string(trim_unicode_space(utf8_lossy(run.output)));
}

bool command_exists(const std::string& name, std::optional<std::chrono::milliseconds> limit) {
  // The name goes into a shell command line; only plain tool names may.
  if (!is_plain_tool_name(name)) return false;
  return run_capture_stdout("sh", {"-c", "command -v " + name}, limit).has_value();
}

bool run_noninteractive(const std::string& program, const std::vector<std::string>& args) {
  // The tools talk to the invoking terminal, so they stay in its process
  // group; an installation takes as long as it takes.
  ProcessSpec spec{.program = program,
                   .args = args,
                   .env = {{"DEBIAN_FRONTEND", "noninteractive"}},
                   .input = ChildInput::Inherit,
                   .output = ChildOutput::Inherit,
                   .errors = ChildErrors::Inherit,
                   .own_group = false};
  return run_process(spec).succeeded();
}

std::vector<std::uint64_t> parse_package_version(std::string_view text) {
  std::vector<std::uint64_t> parts;
  VersionParts reader(text);
  while (const auto part = reader.next_version_part()) parts.push_back(*part);
  return parts;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto pa = parse_package_version(a);
  const auto pb = parse_package_version(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::uint64_t x = i < pa.size() ? pa[i] : 0;
    const std::uint64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

Result<Unit, std::string> install_update_package(bool rpm, const fs::path& file) {
  const std::string path = file.string();
  if (!is_valid_utf8(path)) return err(std::string(kNoPackageInfo));
  auto info = read_package_info(rpm, path);
  if (!info) return err(std::move(info.error()));
  const auto& [name, version] = *info;
  // An empty name is a name that is not ours, like any other.
  if (name != kProductNames[0] && name != kProductNames[1]) return err(fmt::format("fremdes Paket „{}“", name));
  // An empty version field is as unreadable as a missing one; read as 0 it
  // would go in unchecked where no copy is installed yet.
  if (version.empty()) return err(std::string(kNoPackageInfo));
  if (const auto installed = installed_version(rpm)) {
    if (compare_versions(version, *installed) != std::strong_ordering::greater) {
      return err(fmt::format("Version {} ist nicht neuer als {}", version, *installed));
    }
  }
  if (rpm) {
    if (command_exists("dnf") && run_noninteractive("dnf", {"install", "-y", "--nogpgcheck", path})) return Unit{};
    if (command_exists("zypper") &&
        run_noninteractive("zypper", {"--non-interactive", "install", "--allow-unsigned-rpm", path})) {
      return Unit{};
    }
    if (run_noninteractive("rpm", {"-U", path})) return Unit{};
  } else {
    if (command_exists("apt-get") &&
        run_noninteractive("apt-get", {"install", "-y", "--no-install-recommends", path})) {
      return Unit{};
    }
    if (run_noninteractive("dpkg", {"-i", path})) return Unit{};
  }
  return err(std::string("Installation fehlgeschlagen"));
}

int run_update_install(const std::vector<std::string>& args, const UpdateEnv& env) {
  for (const auto& a : args) {
    if (!is_valid_utf8(a)) return 1;
  }
  std::ostream& out = env.messages ? *env.messages : std::cerr;
  const auto fail = [&](std::string_view text) {
    out << "Quendarimox.app-Update: " << text << '\n';
    out.flush();
    return 1;
  };

  if (env.euid != 0) return fail("nur über pkexec");
  if (args.size() < 3) return fail("kein Paket angegeben");
  const std::string& package = args[2];
  const std::string ext = fs::path(package).extension().string();
  if (ext != ".deb" && ext != ".rpm") return fail("unbekannte Paketart");
  const bool rpm = ext == ".rpm";

  if (!make_work_dir(env.work_dir)) return fail("Arbeitsordner fehlt");

  const auto bytes = read_user_file(package, env.owner_uid, kMaxUpdatePackage);
  if (!bytes) return fail(kUnreadable);
  const auto sig_text = read_user_file(package + ".sig", env.owner_uid, kMaxUpdateSignature);
  if (!sig_text || !is_valid_utf8(*sig_text)) return fail(kUnreadable);

  if (auto ok = verify_update_signature(*bytes, *sig_text, env.public_key); !ok) return fail(ok.error());

  const fs::path copy = env.work_dir / (rpm ? "update.rpm" : "update.deb");
  if (!write_new_file(copy, *bytes)) return fail("Paket nicht speicherbar");

  auto installed = install_update_package(rpm, copy);
  std::error_code ec;
  fs::remove_all(env.work_dir, ec);
  if (!installed) return fail(installed.error());
  return 0;
}

void update_install_mode(int argc, char** argv) {
  int status = 1;
  try {
    std::vector<std::string> args(argv, argv + argc);
    status = run_update_install(args, UpdateEnv::from_process());
  } catch (...) {
    status = 1;
  }
  std::exit(status);
}

}  // namespace qdx::desktop::update
