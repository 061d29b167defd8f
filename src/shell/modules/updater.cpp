/*
 * Finds, downloads, verifies and installs program updates, with blocking steps in Updater and two
 * ways to reach them. The module handler answers page commands: it runs each step on the shared
 * workers and keeps offers by id in State, so a page names an id and never supplies an address or
 * signature. The free functions at the end run the same steps on the caller's thread, using the
 * State registered last, and leave offer and bytes with the caller. The order is check, download,
 * install, and the signature is verified after the download and again before staging.
 */
#include "shell/modules/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/fd.h"
#include "platform/https_get.h"
#include "platform/minisign.h"
#include "base/process.h"
#include "platform/url.h"
#include "base/worker_pool.h"
#include "config/deployment.h"
#include "config/bundle_kind.h"
#include "shell/desktop_services.h"
#include "shell/modules/path.h"

namespace qdx::shell::modules {
namespace {

constexpr std::string_view kBadSignature = "Signatur des Updates ungültig – nichts wurde behalten";

// ---- one HTTPS GET on the calling thread --------------------------------

qdx::Result<qdx::platform::HttpsGetResponse, std::string> updater_get(
    const std::string& url, const char* accept, std::size_t cap, const UpdaterLimits& limits,
    std::function<void(std::size_t, std::size_t)> progress = {}) {
  // cap bounds the body, so a manifest and a package go through the same request with very
  // different limits.
  qdx::platform::HttpsGetRequest req{url, accept, {.connect = limits.connect, .stall = limits.stall, .max_body = cap}};
  req.progress = std::move(progress);
  auto got = qdx::platform::https_get(req);
  if (got) return std::move(*got);
  using Kind = qdx::platform::HttpsGetFailure::Kind;
  switch (got.error().kind) {
    case Kind::Setup: return qdx::err(got.error().text);
    case Kind::TooLarge: return qdx::err(fmt::format("Antwort größer als erlaubt oder angekündigt: {}", url));
    case Kind::Stalled: return qdx::err(fmt::format("Zeitüberschreitung: {}", url));
    // Both leave the switch for the general text below, which carries the transport's own reason.
    case Kind::Failed:
    case Kind::Stopping: break;
  }
  return qdx::err(fmt::format("Anfrage fehlgeschlagen: {}", got.error().text));
}

// An unlisted status gives an empty phrase, and the download error then shows the number alone.
std::string reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// The path service's application cache folder, so that a HOME that is
// unset falls back to the account's home folder as everywhere else.
qdx::Result<std::string, std::string> staging_default() {
  return paths::resolve_directory(paths::Folders::from_system(config::deployment::kAppIdentifier), "appCache", "update");
}

}  // namespace

// The key is read before the signature, so an unreadable key of the program is reported as such
// and not blamed on the update. Success needs the Valid verdict; every other way out is an error.
qdx::Result<qdx::Unit, std::string> verify_minisign(std::string_view bytes, std::string_view signature_b64,
                                                    std::string_view pubkey_b64) {
  namespace ms = qdx::platform::minisign;
  auto key_text = qdx::base64_decode(pubkey_b64);
  // Failed base64 becomes an error like a failed parse, so one test covers both. Its empty text is
  // never shown.
  auto key = key_text ? ms::parse_public_key(*key_text) : qdx::err(std::string());
  if (!key) return qdx::err(std::string("Update-Schlüssel des Programms unlesbar"));
  auto sig_text = qdx::base64_decode(signature_b64);
  auto sig = sig_text ? ms::parse_signature(*sig_text) : qdx::err(std::string());
  if (!sig) return qdx::err(std::string(kBadSignature));
  switch (ms::verify(bytes, *sig, *key)) {
    case ms::Verdict::Valid: return qdx::Unit{};
    case ms::Verdict::OtherKey:
      return qdx::err(std::string("Update mit einem fremden Schlüssel signiert – nichts wurde behalten"));
    case ms::Verdict::Unavailable: return qdx::err(std::string("Signaturprüfung nicht verfügbar"));
    // A mismatch in the data or in the trusted comment gets the same text as a signature that
    // cannot be read.
    case ms::Verdict::DataMismatch:
    case ms::Verdict::CommentMismatch: break;
  }
  return qdx::err(std::string(kBadSignature));
}

// Entries of the wrong type are passed over without an error, so the settings can come out with no
// endpoints; check() then reports that.
UpdaterSettings UpdaterSettings::from_config(const config::AppConfig& cfg) {
  UpdaterSettings s;
  s.current_version = cfg.version.text();
  if (cfg.plugins.contains("updater")) {
    const auto& u = cfg.plugins["updater"];
    if (u.contains("endpoints") && u["endpoints"].is_array())
      for (const auto& e : u["endpoints"])
        if (e.is_string()) s.endpoints.push_back(e.get<std::string>());
    if (u.contains("pubkey") && u["pubkey"].is_string()) s.pubkey = u["pubkey"].get<std::string>();
  }
  // An accepted value replaces the whole list, so no configured endpoint remains as a fallback. A
  // refused one leaves the list as it was.
  if (const char* e = std::getenv("QDX_UPDATER_ENDPOINT"))
    if (auto loopback = qdx::platform::loopback_https_url(e)) s.endpoints = {*loopback};
  // A missing staging folder is only noted here, because check and download work without one;
  // install() returns the text.
  if (auto staging = staging_default()) s.staging_dir = *staging;
  else s.staging_error = staging.error();
  // A copy that is no deb or rpm package has no installation to hand over.
  auto kind = config::bundle_kind();
  // With an empty kind, check() can still find an offer under the plain "linux-x86_64" entry, but
  // install() refuses it.
  s.bundle_type = kind ? config::bundle_kind_name(*kind) : "";
  return s;
}

// Endpoints are tried in order, and only a failed request or a status outside 200 to 299 moves on
// to the next. If all fail, the caller sees the last one's error.
qdx::Result<std::optional<UpdateOffer>, std::string> Updater::check() const {
  if (s_.endpoints.empty()) return qdx::err(std::string("Kein Update-Verzeichnis eingestellt"));
  std::string last_error;
  for (const auto& endpoint : s_.endpoints) {
    auto got = updater_get(endpoint, "application/json", s_.limits.max_manifest, s_.limits);
    if (!got.ok()) {
      last_error = got.error();
      continue;
    }
    if (got->status < 200 || got->status > 299) {
      last_error = fmt::format("Update-Verzeichnis antwortet mit Status {}", got->status);
      continue;
    }
    // The first endpoint that answers decides, even when its manifest is unreadable or offers
    // nothing newer.
    return read_update_manifest(got->body, s_.current_version, {s_.target, s_.arch, s_.bundle_type});
  }
  return qdx::err(last_error);
}

// The package stays in memory and reaches the caller only once its signature verifies. progress
// runs before that, so a full count does not mean a valid package.
qdx::Result<std::string, std::string> Updater::download(
    const UpdateOffer& offer, const std::function<void(std::size_t, std::size_t)>& progress) const {
  auto got = updater_get(offer.url, "application/octet-stream", s_.limits.max_package, s_.limits, progress);
  if (!got.ok()) return qdx::err(got.error());
  if (got->status < 200 || got->status > 299)
    return qdx::err(fmt::format("`Download request failed with status: {} {}`", got->status,
                                reason_phrase(got->status)));
  auto ok = verify_minisign(got->body, offer.signature, s_.pubkey);
  if (!ok.ok()) return qdx::err(ok.error());
  return std::move(got->body);
}

qdx::Result<qdx::Unit, std::string> Updater::install(const UpdateOffer& offer, const std::string& bytes) const {
  // Checked again here: only a package that verifies is ever staged.
  auto ok = verify_minisign(bytes, offer.signature, s_.pubkey);
  if (!ok.ok()) return qdx::err(ok.error());
  // The kind also becomes the file extension below, so just these two values get through.
  if (s_.bundle_type != "deb" && s_.bundle_type != "rpm") return qdx::err(std::string("keine Paket-Installation"));
  if (s_.staging_dir.empty())
    return qdx::err(s_.staging_error.empty() ? std::string("Zwischenablage für Updates unbekannt: HOME fehlt")
                                             : s_.staging_error);
  // Every hand-over of the process uses the one staging folder.
  static std::mutex staging_mu;
  // Held until the hand-over returns: a second installation would begin by deleting the folder the
  // first one's child is still reading.
  std::lock_guard staging_lock(staging_mu);
  std::error_code ec;
  // Clears what an earlier hand-over left behind, such as one abandoned at the program's end.
  std::filesystem::remove_all(s_.staging_dir, ec);
  std::filesystem::create_directories(s_.staging_dir, ec);
  if (ec) return qdx::err(fmt::format("{} (os error {})", ec.message(), ec.value()));
  auto pkg = s_.staging_dir / fmt::format("quendarimox.app.{}", s_.bundle_type);
  auto sig = s_.staging_dir / fmt::format("quendarimox.app.{}.sig", s_.bundle_type);
  // Returns 0 or the errno. O_NOFOLLOW makes the open fail if the name is a symbolic link, and
  // mode 0600 keeps the file to its owner. The result of close counts too, since some file systems
  // report a failed write only there.
  auto write = [](const std::filesystem::path& p, const std::string& data) -> int {
    qdx::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return errno;
    if (int e = qdx::write_all(fd.get(), data)) return e;
    return fd.close() ? 0 : errno;
  };
  if (int e = write(pkg, bytes)) return qdx::err(fmt::format("{} (os error {})", std::strerror(e), e));
  if (int e = write(sig, offer.signature)) return qdx::err(fmt::format("{} (os error {})", std::strerror(e), e));
  qdx::ProcessSpec spec;
  spec.program = s_.install_program;
  spec.args = s_.install_args;
  // The package path comes last, after the fixed arguments. The signature is not passed; it lies
  // beside the package under the same name plus ".sig".
  spec.args.push_back(pkg.string());
  spec.input = qdx::ChildInput::Inherit;
  spec.output = qdx::ChildOutput::Inherit;
  spec.errors = qdx::ChildErrors::Inherit;
  spec.own_group = false;
  // The installation must not be cut off, nor may the program's end wait
  // for it: at the end it is left to finish, with its staged files.
  qdx::ProcessLimits limits;
  limits.poll = std::chrono::milliseconds(100);
  // Once the shared workers are stopping, run_process may return with the child still running,
  // which shows as ProcessEnd::Left.
  limits.leave = [] { return qdx::shared_workers().stopping(); };
  auto r = qdx::run_process(spec, limits);
  if (r.end == qdx::ProcessEnd::NotStarted)
    return qdx::err(fmt::format("{} (os error {})", std::strerror(r.value), r.value));
  // Returns before the clean-up below, because the child that was left running still needs the
  // staged files.
  if (r.end == qdx::ProcessEnd::Left) return qdx::err(std::string(qdx::kPoolStoppedText));
  // Removed after success and failure alike, so a retry stages the package afresh from the
  // caller's bytes.
  std::filesystem::remove_all(s_.staging_dir, ec);
  if (!r.succeeded()) return qdx::err(std::string("Das Update konnte nicht installiert werden."));
  return qdx::Unit{};
}

// ---- the module -----------------------------------------------------------

namespace {

// One offer handed to a page. It stays under its id, also after failed attempts, until an
// installation succeeds.
struct Found {
  UpdateOffer offer;
  std::optional<std::string> bytes;  // set once verified
  // Set while a job works on this entry; a further command for the same id is refused rather than
  // queued.
  bool busy = false;
};

// Shared by the handler and its jobs through shared_ptr, so a job that is still running keeps it
// alive. mu guards found and next; updater is used without it, through const methods, so downloads
// don't block other commands.
struct State {
  Updater updater;
  std::mutex mu;
  std::map<std::uint64_t, Found> found;
  std::uint64_t next = 1;
  explicit State(UpdaterSettings s) : updater(std::move(s)) {}
};

Json offer_json(std::uint64_t id, const UpdateOffer& o) {
  return {{"id", id},          {"currentVersion", o.current_version}, {"version", o.version},
          {"date", o.pub_date}, {"body", o.notes},                     {"rawJson", o.raw}};
}

// When the pool takes no more jobs, the answer is given here, as the job that would have given it
// never runs. That is why respond is passed separately from the job.
void spawn(std::function<void()> job, const Responder& respond) {
  if (!qdx::shared_workers().post(std::move(job)))
    respond(Answer::err_text("Update nicht möglich: das Programm wird beendet"));
}

}  // namespace

static std::mutex g_registered_mu;
// The State of the module made last, for the free functions below. An earlier handler keeps its
// own State.
static std::shared_ptr<State> g_registered;

// "check" files an offer and answers with its id, or null when nothing is newer. "download" keeps
// the verified bytes under that id for a later "install", while "download_and_install" does both
// in one job. For other commands the handler returns false and does not answer.
ModuleHandler make_updater_module(UpdaterSettings settings) {
  auto st = std::make_shared<State>(std::move(settings));
  {
    std::lock_guard lock(g_registered_mu);
    g_registered = st;
  }
  return [st](ModuleCall& c) {
    const std::string cmd = c.command;
    if (cmd == "check") {
      // The job runs after the handler has returned, so it captures copies and not the call c.
      spawn([st, respond = c.respond] {
        auto r = st->updater.check();
        if (!r.ok()) return respond(Answer::err_text(r.error()));
        if (!*r) return respond(Answer::ok(nullptr));
        std::lock_guard lock(st->mu);
        std::uint64_t id = st->next++;
        // Built before the offer is moved into the map on the next line.
        Json j = offer_json(id, **r);
        st->found[id] = Found{std::move(**r), std::nullopt, false};
        respond(Answer::ok(std::move(j)));
      }, c.respond);
      return true;
    }
    if (cmd != "download" && cmd != "install" && cmd != "download_and_install") return false;
    if (!c.args.is_object() || !c.args.contains("id") || !c.args["id"].is_number_integer() ||
        c.args["id"].get<std::int64_t>() < 0)
      return c.respond(Answer::err_text("Ungültige Argumente: „id“ fehlt")), true;
    std::uint64_t id = c.args["id"].get<std::uint64_t>();
    UpdateOffer offer;
    std::optional<std::string> bytes;
    {
      // Looking up, testing and marking the entry happen under one lock, so two commands for one
      // id cannot both start. Offer and bytes are copied out, and the job then works without the
      // lock.
      std::lock_guard lock(st->mu);
      auto it = st->found.find(id);
      if (it == st->found.end()) return c.respond(Answer::err_text(fmt::format("Unbekanntes Update: {}", id))), true;
      if (it->second.busy) return c.respond(Answer::err_text("Das Update wird bereits bearbeitet")), true;
      if (cmd == "install" && !it->second.bytes)
        return c.respond(Answer::err_text("Kein geprüftes Update: erst herunterladen")), true;
      it->second.busy = true;
      offer = it->second.offer;
      bytes = it->second.bytes;
    }
    // The job keeps the label and a weak reference, so it neither relies on the window still
    // existing nor keeps the application alive.
    std::string label = c.window ? c.window->label() : std::string();
    std::weak_ptr<App> app = c.app;
    spawn([st, id, cmd, offer, bytes, label, app, respond = c.respond]() mutable {
      // Events go to the window that sent the command, or through the general emit if there was
      // none. Once the application is gone they are dropped.
      auto emit = [&](const Json& payload) {
        auto a = app.lock();
        if (!a) return;
        if (label.empty()) a->emit("updater-download", payload);
        else a->emit_to(label, "updater-download", payload);
      };
      // Frees the entry before answering, so a page that tries again as soon as it gets the answer
      // is not told the update is busy.
      auto finish = [&](Answer ans) {
        {
          std::lock_guard lock(st->mu);
          if (auto it = st->found.find(id); it != st->found.end()) it->second.busy = false;
        }
        respond(std::move(ans));
      };
      if (cmd != "install") {
        emit({{"id", id}, {"event", "Started"}});
        std::size_t reported = 0;
        // With pieces of 100 KiB, the calls at 100 and 200 send nothing and the one at 300 reports
        // a chunkLength of 300 KiB. The piece that reaches the announced length is always sent;
        // without such a length, a last remainder below 256 KiB gets no event of its own.
        auto got = st->updater.download(offer, [&](std::size_t now, std::size_t total) {
          // About one event per 256 KiB keeps the page informed without a
          // flood of events.
          if (now - reported < (256u << 10) && now != total) return;
          emit({{"id", id}, {"event", "Progress"}, {"chunkLength", now - reported}, {"received", now},
                {"contentLength", total}});
          reported = now;
        });
        if (!got.ok()) return finish(Answer::err_text(got.error()));
        emit({{"id", id}, {"event", "Finished"}});
        bytes = std::move(*got);
        if (cmd == "download") {
          {
            std::lock_guard lock(st->mu);
            // Only "download" stores the bytes. After a failed "download_and_install" the page has
            // to download again.
            if (auto it = st->found.find(id); it != st->found.end()) it->second.bytes = bytes;
          }
          return finish(Answer::ok(nullptr));
        }
      }
      // For "install" the bytes are those stored by an earlier "download", whose presence was
      // tested before the job was posted.
      auto done = st->updater.install(offer, *bytes);
      if (!done.ok()) return finish(Answer::err_text(done.error()));
      {
        std::lock_guard lock(st->mu);
        // Drops the stored package too; the id is unknown from now on.
        st->found.erase(id);
      }
      // Answers without finish, since the entry whose busy mark it would clear has been erased.
      respond(Answer::ok(nullptr));
    }, c.respond);
    return true;
  };
}

}  // namespace qdx::shell::modules

namespace qdx::shell {

namespace {
// Returns a shared copy, so the caller's State survives a new registration while a check or
// download runs.
std::shared_ptr<modules::State> registered_updater() {
  std::lock_guard lock(modules::g_registered_mu);
  return modules::g_registered;
}
}  // namespace

// Blocks for the whole request. The offer is not filed under an id, so the module's commands don't
// know it; the caller passes the UpdateCheck on to the two functions below.
qdx::Result<std::optional<UpdateCheck>, std::string> check_for_update() {
  auto st = registered_updater();
  if (!st) return qdx::err(std::string(kNoUpdaterText));
  auto r = st->updater.check();
  if (!r.ok()) return qdx::err(r.error());
  if (!*r) return std::optional<UpdateCheck>{};
  return std::optional<UpdateCheck>{UpdateCheck{(*r)->version, (*r)->url, (*r)->signature}};
}

namespace {
// Rebuilds as much of an offer as download() and install() read, which is the address and the
// signature, plus the version.
modules::UpdateOffer offer_of(const UpdateCheck& update) {
  modules::UpdateOffer offer;
  offer.version = update.version;
  offer.url = update.url;
  offer.signature = update.signature;
  return offer;
}
}  // namespace

qdx::Result<std::string, std::string> download_update(const UpdateCheck& update) {
  auto st = registered_updater();
  if (!st) return qdx::err(std::string(kNoUpdaterText));
  return st->updater.download(offer_of(update));
}

// The bytes come back from the caller, so install() verifying them again is what ties them to this
// update's signature.
qdx::Result<qdx::Unit, std::string> install_update(const UpdateCheck& update, const std::string& bytes) {
  auto st = registered_updater();
  if (!st) return qdx::err(std::string(kNoUpdaterText));
  return st->updater.install(offer_of(update), bytes);
}

}  // namespace qdx::shell
