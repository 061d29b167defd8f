/*
 * Runs a GTK application whose windows are WebKit views, serving their pages and answering their
 * script calls over the app scheme. Builder::build fills a Core, Application::run drives it
 * through gtk_main, and WindowBuilder::build enters each window in the Core's table until its
 * destroy handler takes it out. A script call passes the gate in handle_ipc, has its body read,
 * and reaches a module or the invoke handler through dispatch; the answer returns through a
 * PendingRequest. Core::mu guards the window and listener tables. Callbacks that may run late hold
 * the Core weakly, as views can outlive it.
 */
#include "shell/shell.h"
#include "shell/native_window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/glib_owner.h"
#include "base/json_text.h"
#include "base/percent.h"
#include "base/worker_pool.h"
#include "shell/asset_cache.h"
#include "shell/core.h"
#include "shell/body_reader.h"
#include "shell/bridge_js.h"
#include "shell/limits.h"
#include "shell/single_instance.h"
#include "shell/modules/app.h"
#include "shell/modules/event.h"
#include "shell/modules/image.h"
#include "shell/modules/menu.h"
#include "shell/modules/path.h"
#include "shell/modules/resources.h"
#include "shell/modules/tray.h"
#include "shell/modules/webview.h"
#include "shell/modules/window.h"

namespace qdx::shell {

namespace {

constexpr std::string_view kScheme = "app";
// Without a trailing slash, as an Origin header carries it; compared for equality in handle_ipc.
constexpr std::string_view kOrigin = "app://localhost";
// The trailing slash matters where this is used as a prefix: a host that merely begins with
// "localhost" does not match.
constexpr std::string_view kPageBase = "app://localhost/";
constexpr std::string_view kIpcPrefix = "/__qdx/ipc/";

// Compares the end of the path with each extension, ignoring ASCII case, so "A.PNG" gives
// image/png. The order of the table is free: the last three characters of "x.mjs" are "mjs", which
// is not ".js", and "x.woff2" does not end in ".woff".
const char* mime_type_for(std::string_view path) {
  static const std::pair<std::string_view, const char*> types[] = {
      {".html", "text/html"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},     {".css", "text/css"},
      {".json", "application/json"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},           {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},         {".gif", "image/gif"},
      {".webp", "image/webp"},         {".ico", "image/x-icon"},
      {".woff", "font/woff"},          {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},            {".otf", "font/otf"},
      {".wasm", "application/wasm"},   {".pdf", "application/pdf"},
      {".txt", "text/plain"},          {".map", "application/json"},
      {".mp3", "audio/mpeg"},          {".ogg", "audio/ogg"},
      {".wav", "audio/wav"},           {".xml", "application/xml"},
      {".ftl", "text/plain"},          {".properties", "text/plain"},
      {".bcmap", "application/octet-stream"},
  };
  for (const auto& [ext, type] : types)
    if (path.size() >= ext.size() &&
        g_ascii_strcasecmp(std::string(path.substr(path.size() - ext.size())).c_str(),
                           std::string(ext).c_str()) == 0)
      return type;
  // An unknown or missing extension is served as plain bytes rather than guessed at.
  return "application/octet-stream";
}

// A response body that GLib reads straight from the C++ value it owns.
template <class Holder, class Span>
qdx::GBytesOwner bytes_owning(Holder h, Span span) {
  // The value moves to the heap before its pointer is taken: a short string may keep its
  // characters inside the object, so a pointer taken earlier would dangle after the move. GLib
  // deletes the box when the last reference to the bytes goes.
  auto* box = new Holder(std::move(h));
  auto [data, size] = span(*box);
  return qdx::GBytesOwner(
      g_bytes_new_with_free_func(data, size, [](gpointer p) { delete static_cast<Holder*>(p); }, box));
}
qdx::GBytesOwner bytes_of(std::string s) {
  return bytes_owning(std::move(s), [](const std::string& v) { return std::pair(v.data(), v.size()); });
}
qdx::GBytesOwner bytes_of(Bytes b) {
  return bytes_owning(std::move(b), [](const Bytes& v) { return std::pair(v.data(), v.size()); });
}
// The body is a pointer to the asset's bytes, so the box holds a share of them and the content is
// not copied.
qdx::GBytesOwner bytes_of(AssetCache::Body b) {
  return bytes_owning(std::move(b), [](const AssetCache::Body& v) { return std::pair(v->data(), v->size()); });
}

// Finishes req with a complete in-memory response; call it on the GUI thread and once per request.
// A null csp leaves the policy header out. The stream keeps its own reference to the bytes, so
// body may go when this returns.
void finish_request(WebKitURISchemeRequest* req, int status, const char* content_type, qdx::GBytesOwner body,
                    bool allow_any_origin, const std::string* csp) {
  const auto len = static_cast<gint64>(g_bytes_get_size(body.get()));
  auto stream = qdx::GObjectRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(body.get()));
  auto resp = qdx::GObjectRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), len));
  webkit_uri_scheme_response_set_status(resp.get(), status, soup_status_get_phrase(status));
  webkit_uri_scheme_response_set_content_type(resp.get(), content_type);
  qdx::GOwned<SoupMessageHeaders, soup_message_headers_unref> h(
      soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  // Without the header itself, scripts read a null content type.
  soup_message_headers_append(h.get(), "Content-Type", content_type);
  // The pages and answers come from this process, so WebKit is told to keep no copy that could be
  // stale at the next load.
  soup_message_headers_append(h.get(), "Cache-Control", "no-store");
  if (csp) soup_message_headers_append(h.get(), "Content-Security-Policy", csp->c_str());
  if (allow_any_origin) soup_message_headers_append(h.get(), "Access-Control-Allow-Origin", "*");
  webkit_uri_scheme_response_set_http_headers(resp.get(), h.release());  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, resp.get());
}

// Plain-text answers for requests that end before any command runs, such as 404 and 405; they
// carry neither a policy nor the any-origin header.
void finish_text(WebKitURISchemeRequest* req, int status, std::string text) {
  finish_request(req, status, "text/plain", bytes_of(std::move(text)), false, nullptr);
}

// Expects lower-case header names, as handle_ipc builds them, and lets the first content-length
// decide. A missing or malformed value gives nullopt, not 0, so the reader can tell "unknown" from
// "empty".
std::optional<std::size_t> content_length(const Headers& headers) {
  for (const auto& [k, v] : headers) {
    if (k != "content-length") continue;
    // Nineteen digits are at most 9999999999999999999, below the 64-bit limit of
    // 18446744073709551615, so stoull cannot throw here. Signs and blanks fail the digit test.
    if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<std::size_t>(std::stoull(v));
  }
  return std::nullopt;
}

// Bodies above this are put together and parsed on a worker thread: a mail
// with attachments takes the parser long enough to be felt in the window.
constexpr std::size_t kParseInlineUpTo = 256 * 1024;

// What a large body became is freed on a worker: freeing an array of
// millions of numbers takes seconds.
template <class T>
void free_off_gui(T value) {
  // The task does nothing itself: the value is freed along with the task's last copy. The
  // shared_ptr keeps the lambda copyable even when T can only be moved.
  qdx::shared_workers().post([v = std::make_shared<T>(std::move(value))] {});
}

}  // namespace

// ---------------------------------------------------------------------------


std::uint64_t Page::on_end(std::function<void()> fn) {
  // Stores fn for the end of the page and returns the id that forget takes. On a page that has
  // already ended, fn runs at once on the calling thread and nothing is stored. The lock is
  // dropped first, because fn may call back into this page.
  std::unique_lock lock(mu_);
  if (ended_) {
    lock.unlock();
    fn();
    return 0;
  }
  std::uint64_t id = next_++;
  on_end_.emplace(id, std::move(fn));
  return id;
}

// Takes a callback back. An unknown id does nothing, and so does one whose callback end() has
// already taken; in that case the callback may still be running on another thread when this
// returns.
void Page::forget(std::uint64_t id) {
  // Declared before the lock so that it is destroyed after the unlock: freeing what the callback
  // captured may run code that calls this page again.
  std::function<void()> gone;
  std::lock_guard lock(mu_);
  if (auto it = on_end_.find(id); it != on_end_.end()) {
    gone = std::move(it->second);
    on_end_.erase(it);
  }
}

bool Page::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

// Runs the stored callbacks once, in the order of their ids. The flag and the swap happen under
// one lock, so a callback added at the same moment is either in the swapped map or run by on_end
// itself. Another call returns at once, possibly before the callbacks are through.
void Page::end() {
  std::map<std::uint64_t, std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    fns.swap(on_end_);
  }
  // Outside the lock, so a callback may call on_end, forget or ended without a deadlock.
  for (auto& [id, fn] : fns) fn();
}

// The last reference may be dropped on any thread, but widgets belong to the GUI thread, so the
// windows are moved out and detached there. The posted closure owns them and uses nothing of the
// dying core.
Core::~Core() {
  std::map<std::string, std::shared_ptr<GtkWin>, std::less<>> left;
  {
    std::lock_guard lock(mu);
    left.swap(windows);
  }
  if (left.empty()) return;
  auto close = [left = std::move(left)] {
    for (auto& [label, w] : left) w->detach();
  };
  if (on_gui_thread())
    close();
  else
    post_gui(std::move(close));
}


// ---------------------------------------------------------------------------
// Answers to IPC requests. Exactly one answer per request; a responder that
// is dropped unanswered still ends the request, so no page call hangs.

struct PendingRequest {
  qdx::GObjectRef<WebKitURISchemeRequest> req;
  // Set by whoever ends the request first. The atomic exchange lets an answer on a worker race
  // with another one and still gives a single winner.
  std::atomic<bool> done{false};
  // Must be set before answer(), which copies it into the closure that finishes the request.
  bool allow_any_origin = false;

  explicit PendingRequest(WebKitURISchemeRequest* r) : req(qdx::GObjectRef<WebKitURISchemeRequest>::ref(r)) {}
  // Runs when the last responder goes. If nobody answered, the page gets a 500. If someone did,
  // this reference must still be released on the GUI thread, hence the empty closure that only
  // carries it there.
  ~PendingRequest() {
    // The request is WebKit's: it is finished and let go on the GUI thread.
    if (!done.exchange(true)) {
      post_gui([r = std::move(req)] {
        finish_request(r.get(), 500, "application/json", bytes_of(Json("Keine Antwort vom Befehl").dump()),
                       false, nullptr);
      });
    } else {
      post_gui([r = std::move(req)] {});
    }
  }

  // The first answer wins and later ones are dropped silently, so an error path may respond
  // without knowing whether the command already did. Callable from any thread.
  void answer(Answer a) {
    if (done.exchange(true)) return;
    // The answer is written out on the answering thread, not the GUI thread.
    int status = 200;
    const char* type = "application/json";
    qdx::GBytesOwner body;
    switch (a.kind) {
      // Ready-made text goes out as it is, then comes the form that keeps its key order, then the
      // plain value. Text that is present is therefore used even if the other two are filled.
      case Answer::Kind::Ok:
        // A big answer is written in its own memory, not beside it.
        body = bytes_of(a.text      ? std::move(*a.text)
                        : a.ordered ? a.json_text()
                                    : qdx::write_json_text(std::move(a.value)));
        break;
      case Answer::Kind::Raw:
        type = "application/octet-stream";
        body = bytes_of(std::move(a.raw));
        break;
      case Answer::Kind::Err:
        // Errors travel as status 400 with a JSON body, which lets the page tell a failed command
        // from a successful one whose result looks the same.
        status = 400;
        body = bytes_of(a.json_text());
        break;
    }
    // The bytes have a single owner, so they sit in a shared_ptr: that keeps the closure copyable
    // for the queue, and lets a const lambda move them out.
    auto finish = [r = req, status, type, any = allow_any_origin,
                   b = std::make_shared<qdx::GBytesOwner>(std::move(body))] {
      finish_request(r.get(), status, type, std::move(*b), any, nullptr);
    };
    if (on_gui_thread())
      finish();
    else
      post_gui(std::move(finish));
  }
};

// Each copy of the responder shares the request, so the 500 for an unanswered call comes only
// after the last copy is gone.
Responder make_responder(std::shared_ptr<PendingRequest> p) {
  return [p = std::move(p)](Answer a) { p->answer(std::move(a)); };
}

namespace {

// The page's databases go to the application data folder, where the local
// database reset looks for them, and only this user may read them; the
// web view's cache goes to the app cache folder.
WebKitWebContext* new_web_context(const config::AppContext& ctx) {
  const auto folders = paths::Folders::from_system(ctx.config.identifier);
  const std::string& data = folders.base.at("appData");
  const std::string& cache = folders.base.at("cache");
  // With either folder unknown, WebKit's own default locations are used instead of a path built
  // from an empty string.
  if (data.empty() || cache.empty()) return webkit_web_context_new();
  // The mode given here counts only for folders this call creates; the chmod after it also narrows
  // a data folder that already existed with wider rights.
  g_mkdir_with_parents(data.c_str(), 0700);
  ::chmod(data.c_str(), 0700);
  const std::string web_cache = cache + "/" + ctx.config.product_name + "/webkit";
  auto manager = qdx::GObjectRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr));
  return webkit_web_context_new_with_website_data_manager(manager.get());
}

}  // namespace

// Needs the core to be owned by a shared_ptr already, because of weak_from_this. Later calls
// return at once: the windows share one context, and the scheme is registered on it a single time.
void Core::ensure_web_context() {
  if (web_context) return;
  web_context = qdx::GObjectRef<WebKitWebContext>::adopt(new_web_context(ctx));
  // The context lives on in the views, possibly past the core: a late
  // request must find out that the core is gone.
  webkit_web_context_register_uri_scheme(
      web_context.get(), std::string(kScheme).c_str(),
      [](WebKitURISchemeRequest* req, gpointer weak) {
        if (auto core = static_cast<std::weak_ptr<Core>*>(weak)->lock())
          core->handle_scheme_request(req);
        else
          finish_text(req, 503, "Anwendung beendet");
      },
      new std::weak_ptr<Core>(weak_from_this()),
      [](gpointer weak) { delete static_cast<std::weak_ptr<Core>*>(weak); });
  // Secure makes the pages count as a secure context, which some web features require.
  // CORS-enabled lets cross-origin requests reach the scheme handler, where the gate can answer
  // them with a readable refusal.
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context.get());
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kScheme).c_str());
}

// Splits requests by path: those under the IPC prefix are commands and must be POST, the others
// are looked up as assets.
void Core::handle_scheme_request(WebKitURISchemeRequest* req) {
  const gchar* path_c = webkit_uri_scheme_request_get_path(req);
  std::string path = path_c ? path_c : "";
  const gchar* method = webkit_uri_scheme_request_get_http_method(req);
  if (path.rfind(kIpcPrefix, 0) == 0) {
    if (!method || g_strcmp0(method, "POST") != 0) {
      finish_text(req, 405, "POST only");
      return;
    }
    // The prefix is cut off before decoding, so "/__qdx/ipc/a%20b" calls the command "a b".
    handle_ipc(req, percent_decode_bytes(std::string_view(path).substr(kIpcPrefix.size())));
    return;
  }
  auto page = assets->page(percent_decode_bytes(path));
  if (!page) {
    finish_text(req, 404, "Not Found");
    return;
  }
  // The content type follows the path the lookup returned, not the requested one, in case the two
  // differ. The policy header goes out with assets only, not with command answers.
  finish_request(req, 200, mime_type_for(page->path), bytes_of(std::move(page->body)), false, &csp);
}

// A call that passed the gate, waiting for its body.
struct Core::Call {
  std::string name;
  config::CallRoute route;
  Headers headers;
  std::shared_ptr<GtkWin> win;
  std::shared_ptr<PendingRequest> pending;
  // From the content type; decides the size cap, how the body is gathered and whether it is
  // parsed.
  bool json = false;
  // Filled by body_read. It is kept because dispatch decides by it where to free the payload,
  // after the payload itself has been moved from.
  std::size_t body_size = 0;
};

// Identifies the calling window and origin, asks the gate, then starts reading the body. The
// pending request is made first, so an early way out still answers the page.
void Core::handle_ipc(WebKitURISchemeRequest* req, std::string name) {
  auto pending = std::make_shared<PendingRequest>(req);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  auto win = window_of(view);

  Headers headers;
  std::string origin_header;
  bool has_origin = false;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char *n, *v;
    while (soup_message_headers_iter_next(&it, &n, &v)) {
      // Header names are case-insensitive, so they are lowered once here; the later look-ups of
      // content-type and content-length compare exactly.
      std::string lower(n);
      for (auto& c : lower) c = g_ascii_tolower(c);
      if (lower == "origin") {
        has_origin = true;
        origin_header = v;
      }
      headers.emplace_back(std::move(lower), v);
    }
  }

  // Decided from what WebKit knows, never from what the page says: the view's
  // own top-level URI, and the Origin header that cross-origin requests (a
  // remote frame, a remote page) always carry.
  const gchar* view_uri_c = view ? webkit_web_view_get_uri(view) : nullptr;
  std::string view_uri = view_uri_c ? view_uri_c : "";
  // Local needs all three: a window known to the core, a top-level page under the own base, and no
  // Origin header or exactly the own one. A remote frame inside a local page fails the last test
  // although the view's address is local.
  bool local = win && view_uri.rfind(kPageBase, 0) == 0 && (!has_origin || origin_header == kOrigin);
  // The gate is told the origin that made the call non-local: for a remote frame in a local page
  // that is the header's value, not the view's own address. Without the header it is the view's
  // address.
  config::PageOrigin origin{local, has_origin && !local ? origin_header : view_uri};
  std::string label = win ? win->label_ : std::string();

  // The gate comes first: a refused call has its body never read.
  auto route = config::check_call(ctx.gate, name, label, label, origin);
  if (route.kind == config::CallRoute::Kind::Refused) {
    // The refusal text is all a foreign page may read.
    pending->allow_any_origin = true;
    pending->answer(Answer::err_text(route.error));
    return;
  }

  auto call = std::make_shared<Call>();
  // A prefix test, so "application/json; charset=utf-8" counts as JSON too. Without a content type
  // the body is treated as raw bytes.
  for (auto& [k, v] : headers)
    if (k == "content-type") call->json = v.rfind("application/json", 0) == 0;
  // Read before the headers are moved into the call below.
  const auto declared = content_length(headers);
  call->name = std::move(name);
  call->route = std::move(route);
  call->headers = std::move(headers);
  call->win = std::move(win);
  call->pending = std::move(pending);

  auto body = qdx::GObjectRef<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(req));
  const std::size_t cap = call->json ? kMaxJsonBody : kMaxRawBody;
  // JSON is put together where it is parsed.
  const auto shape = call->json ? BodyShape::Pieces : BodyShape::Whole;
  read_body_async(body.get(), cap, declared, shape,
                  [weak = weak_from_this(), call](qdx::Result<BodyPieces, BodyError> r) {
                    if (auto core = weak.lock())
                      core->body_read(call, std::move(r));
                    else
                      call->pending->answer(Answer::err_text("Anwendung beendet"));
                  });
}

// Takes over when the body is complete or has failed. A raw body goes straight to dispatch; JSON
// is parsed first, inline or on a worker by its size.
void Core::body_read(std::shared_ptr<Call> call, qdx::Result<BodyPieces, BodyError> body) {
  if (!body.ok()) {
    const auto& e = body.error();
    if (e.kind == BodyError::Kind::TooLarge)
      call->pending->answer(Answer::err_text(
          call->json ? fmt::format("Anfrage zu groß: höchstens {} MiB", kMaxJsonBody / kMiB)
                     : fmt::format("Datei zu groß: höchstens {} MiB", kMaxRawBody / kMiB)));
    else
      call->pending->answer(Answer::err_text("Anfrage nicht lesbar: " + e.message));
    return;
  }
  // Taken before the pieces are joined, since joining moves them away.
  call->body_size = body.value().size();
  if (!call->json) {
    dispatch(*call, std::move(body.value()).join());
    return;
  }
  // Parsing and the step after it may run on different threads, so input and result are shared
  // between the two closures. They run one after the other, so no lock is needed.
  auto parsed = std::make_shared<qdx::ParsedJson>();
  auto pieces = std::make_shared<BodyPieces>(std::move(body.value()));
  auto parse = [parsed, pieces] {
    // The joined text is local to this closure, so for a large body it is freed on the worker
    // along with the parsing.
    const Bytes text = std::move(*pieces).join();
    *parsed = qdx::parse_json_text(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  };
  // Looks the core up again, as it may have ended while a worker was parsing. The call still holds
  // the request, so the page is answered even then.
  auto then = [weak = weak_from_this(), call, parsed] {
    auto core = weak.lock();
    if (!core) return call->pending->answer(Answer::err_text("Anwendung beendet"));
    if (parsed->value.is_discarded())
      return call->pending->answer(Answer::err_text("Ungültige Anfrage: kein gültiges JSON"));
    core->dispatch(*call, std::move(parsed->value), std::move(parsed->repeated));
  };
  // A body of exactly 262144 bytes is still parsed here; one byte more sends it to a worker.
  if (call->body_size <= kParseInlineUpTo) {
    parse();
    then();
  } else {
    if (!run_off_gui(handle, std::move(parse), then)) call->pending->answer(Answer::err_text("Anwendung beendet"));
  }
}

// Hands the call to the module or the application handler that the gate's route names. Either may
// answer later, by keeping the responder. It consumes the route's grants, the headers and the
// payload, so a call can be dispatched only once.
void Core::dispatch(Call& call, std::variant<Json, Bytes> payload, std::vector<qdx::RepeatedKey> repeated) {
  auto& route = call.route;
  if (route.kind == config::CallRoute::Kind::Module) {
    auto m = modules.find(route.module);
    if (m == modules.end()) {
      call.pending->answer(Answer::err_text(fmt::format("plugin {} not found", route.module)));
      return;
    }
    // Modules take JSON arguments, so a raw body reaches them as an empty object. The page is the
    // one loaded now: work tied to it ends on a reload even though the window stays.
    ModuleCall mc{route.command,
                  std::holds_alternative<Json>(payload) ? std::move(std::get<Json>(payload)) : Json::object(),
                  call.win, std::move(route.grants), handle, make_responder(call.pending), {},
                  call.win ? call.win->page_ : nullptr};
    // A grant without a scope, or with one the gate does not know, adds nothing to the list.
    for (const auto& g : mc.grants)
      if (g.scope)
        if (const auto* rec = ctx.gate.scope(*g.scope)) mc.scopes.push_back(*rec);
    // A module's fault answers this call; it never unwinds through GTK.
    try {
      // False means the module does not know the command. If it throws after having answered, the
      // error text below is ignored, because the first answer stands.
      if (!m->second(mc)) mc.respond(Answer::err_text(fmt::format("Command {} not found", call.name)));
    } catch (const std::exception& e) {
      mc.respond(Answer::err_text(fmt::format("Command {} failed: {}", call.name, e.what())));
    }
    // Whatever the module did not take is freed on a worker. Both are moved: the arguments came
    // out of the payload, but a raw body is still in it.
    if (call.body_size > kParseInlineUpTo) free_off_gui(std::pair(std::move(mc.args), std::move(payload)));
    return;
  }

  Invocation inv{call.name, std::move(payload), std::move(call.headers), call.win, handle,
                 make_responder(call.pending), std::move(repeated)};
  // A missing handler and one that returns false look the same to the page: command not found.
  if (!invoke || !invoke(inv)) inv.respond(Answer::err_text(fmt::format("Command {} not found", call.name)));
  if (call.body_size > kParseInlineUpTo) free_off_gui(std::move(inv.payload));
}

// ---------------------------------------------------------------------------

WindowBuilder::WindowBuilder(const config::WindowConfig& c) : cfg(c) {
  // Without the flag the theme stays unset rather than becoming light, so build leaves the
  // desktop's choice alone.
  if (c.dark_theme) theme_ = Theme::Dark;
}
WindowBuilder::WindowBuilder(std::string label, std::string url) {
  cfg.label = std::move(label);
  cfg.url = std::move(url);
}
// The setters use the comma operator to assign and then return the builder for chaining.
WindowBuilder& WindowBuilder::title(std::string t) { return cfg.title = std::move(t), *this; }
WindowBuilder& WindowBuilder::inner_size(int w, int h) { return cfg.width = w, cfg.height = h, *this; }
// build applies a minimum only when both values are set, so they are set together here.
WindowBuilder& WindowBuilder::min_inner_size(int w, int h) {
  return cfg.min_width = w, cfg.min_height = h, *this;
}
WindowBuilder& WindowBuilder::visible(bool v) { return cfg.visible = v, *this; }
WindowBuilder& WindowBuilder::theme(std::optional<Theme> t) { return theme_ = t, *this; }
WindowBuilder& WindowBuilder::centered(bool c) { return cfg.centered = c, *this; }
// f is asked for each navigation; false refuses it. An empty f lets WebKit decide.
WindowBuilder& WindowBuilder::on_navigation(std::function<bool(const std::string&)> f) {
  return navigation = std::move(f), *this;
}

namespace {

// TRUE tells WebKit that the decision was made here, FALSE leaves it to the default handling. So
// FALSE is returned for permitted navigations too, and for responses, which are not examined.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                          gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No page opens windows of its own; the web interface asks through commands.
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !win->navigation_) return FALSE;
  WebKitNavigationAction* a =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  if (uri && !win->navigation_(uri)) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  return FALSE;
}


// TRUE stops GTK from destroying the window. The listeners get the event by reference and set
// prevent_close on it, which is why it is read only after firing. Once the core has gone there is
// nobody to ask and the window closes.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  auto core = win->core_.lock();
  if (!core) return FALSE;
  WindowEvent ev{win->label_, WindowEvent::Kind::CloseRequested};
  core->fire_window_event(ev);
  return ev.prevent_close ? TRUE : FALSE;
}

void on_focus(GtkWin* win, bool in) {
  auto core = win->core_.lock();
  if (!core) return;
  WindowEvent ev{win->label_, in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused};
  core->fire_window_event(ev);
}

// Connected swapped, so the window object comes first and the widget last. FALSE lets GTK go on
// with its own focus handling.
gboolean on_focus_in(GtkWin* w, GdkEvent*) { return on_focus(w, true), FALSE; }
gboolean on_focus_out(GtkWin* w, GdkEvent*) { return on_focus(w, false), FALSE; }

// Takes the window out of the core, ends its page, reports Destroyed and, after the last window,
// asks for the exit. The lock covers only the tables: page callbacks and listeners run without it,
// as they may look up windows themselves.
void on_destroy(GtkWidget*, gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  auto core = win->core_.lock();
  // The table may hold the last reference to the window, while GTK passes only a raw pointer. This
  // one keeps the object alive until the handler is through.
  std::shared_ptr<GtkWin> keep;
  bool last = false;
  if (core) {
    std::lock_guard lock(core->mu);
    if (auto it = core->windows.find(win->label_); it != core->windows.end()) {
      keep = it->second;
      core->windows.erase(it);
    }
    core->listeners.erase(win->label_);
    last = core->windows.empty();
  }
  // Cleared before any callback runs, so that gtk_window_of gives null instead of a widget being
  // destroyed.
  win->window_ = nullptr;
  win->page_->end();
  win->view_ = nullptr;
  if (!core) return;
  {
    WindowEvent ev{win->label_, WindowEvent::Kind::Destroyed};
    core->fire_window_event(ev);
  }
  // Windows that come and go during setup do not end the program.
  if (last && core->setup_done) core->request_exit(0);
}

// GTK sends this event for moves and resizes alike, so the difference is worked out from the last
// values: 800x600 going from x 10 to x 30 is moved but not resized.
gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  const bool resized = ev->width != win->last_w_ || ev->height != win->last_h_;
  const bool moved = ev->x != win->last_x_ || ev->y != win->last_y_;
  win->last_w_ = ev->width;
  win->last_h_ = ev->height;
  win->last_x_ = ev->x;
  win->last_y_ = ev->y;
  win->geometry_changed(resized, moved);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self) {
  // Maximising and restoring change the size the recorder keeps.
  static_cast<GtkWin*>(self)->geometry_changed(true, false);
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
  // STARTED comes before the new page's scripts run; clearing the listeners at a later stage could
  // remove those the new page has just registered.
  if (ev != WEBKIT_LOAD_STARTED) return;
  // A new page brings new scripts: the old page's listeners are gone, and
  // what it started ends with it.
  auto* win = static_cast<GtkWin*>(self);
  if (auto core = win->core_.lock()) {
    std::lock_guard lock(core->mu);
    core->listeners.erase(win->label_);
  }
  // The new page is in place before the old one ends, so callbacks that look at the window find
  // the new page. Calls still under way hold the old one and learn of its end through it.
  std::exchange(win->page_, std::make_shared<Page>())->end();
}

// Null refuses the new view, so a script's window.open yields no window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

// Makes and registers the window, then starts its load. The checks come before any widget exists,
// so a refusal leaves nothing to undo. Needs an App with a live core, the GUI thread and an unused
// label.
qdx::Result<std::shared_ptr<Window>, std::string> WindowBuilder::build(App& app) {
  auto* impl = dynamic_cast<AppImpl*>(&app);
  std::shared_ptr<Core> core = impl ? impl->core() : nullptr;
  if (!core) return qdx::err(std::string("Anwendung läuft nicht"));
  if (!on_gui_thread()) return qdx::err(std::string("Fenster nur im Hauptthread erstellbar"));
  if (core->window(cfg.label)) return qdx::err(fmt::format("a window with label `{}` already exists", cfg.label));
  // The view takes its context at construction and cannot change it afterwards, so the context
  // must exist by now.
  core->ensure_web_context();

  auto win = std::make_shared<GtkWin>(core, cfg.label);
  win->navigation_ = navigation;
  win->maximizable_ = cfg.maximizable;
  win->minimizable_ = cfg.minimizable;

  // The bridge is injected before the page's own scripts run, so they can use it from their first
  // line. It goes into the top frame only; embedded frames do not get it.
  auto ucm = qdx::GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  qdx::GOwned<WebKitUserScript, webkit_user_script_unref> bridge(
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(ucm.get(), bridge.get());

  auto settings = qdx::GObjectRef<WebKitSettings>::adopt(webkit_settings_new());
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  // Diagnostics: the page's console on standard output.
  if (const char* dbg = g_getenv("QDX_DEBUG_CONSOLE"); dbg && *dbg == '1')
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);

  // Floating until the window takes it.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->web_context.get(),
                                            "user-content-manager", ucm.get(), "settings", settings.get(), nullptr));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), cfg.title.empty() ? "Quendarimox.app" : cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), cfg.width, cfg.height);
  // A minimum with only one side set is ignored.
  if (cfg.min_width && cfg.min_height) {
    GdkGeometry g{};
    g.min_width = *cfg.min_width;
    g.min_height = *cfg.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window), cfg.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), cfg.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), cfg.closable);
  gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), cfg.focus);
  if (cfg.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (cfg.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (core->ctx.default_window_icon) {
    const auto* icon = core->ctx.default_window_icon;
    // The bytes are wrapped, not copied, so the icon's pixels must stay in place as long as the
    // pixbuf. The data is RGBA with 8 bits per channel, so a row takes four bytes per pixel: 128
    // for a width of 32.
    qdx::GBytesOwner b(g_bytes_new_static(icon->rgba, icon->size));
    auto pb = qdx::GObjectRef<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(b.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                  static_cast<int>(icon->height), static_cast<int>(icon->width * 4)));
    gtk_window_set_icon(GTK_WINDOW(window), pb.get());
  }
  // The container takes over the view's floating reference; from here the view lives and dies with
  // the window.
  gtk_container_add(GTK_CONTAINER(window), view);
  win->window_ = window;
  win->view_ = WEBKIT_WEB_VIEW(view);

  // The handlers get a raw pointer and hold no reference. The core's table keeps the object alive
  // until on_destroy takes it out.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), win.get());
  g_signal_connect(view, "create", G_CALLBACK(on_create), win.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), win.get());
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), win.get());
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), win.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), win.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), win.get());
  g_signal_connect_swapped(window, "focus-in-event", G_CALLBACK(on_focus_in), win.get());
  g_signal_connect_swapped(window, "focus-out-event", G_CALLBACK(on_focus_out), win.get());

  {
    std::lock_guard lock(core->mu);
    // Registered before the load starts, because handle_ipc treats a call from a view without a
    // known window as not local.
    core->windows.emplace(cfg.label, win);
  }
  if (theme_) win->set_theme(theme_);

  std::string url = cfg.url;
  if (url.find("://") == std::string::npos) url = std::string(kPageBase) + (url.empty() || url[0] != '/' ? url : url.substr(1));
  webkit_web_view_load_uri(win->view_, url.c_str());
  // For a window that starts hidden the view alone is marked visible, so showing the window later
  // is enough to show its content.
  if (cfg.visible) gtk_widget_show_all(window);
  else gtk_widget_show(view);
  return std::shared_ptr<Window>(win);
}

// Translates the spec into builder calls; sizes are rounded to whole pixels, 800.5 to 801. Returns
// the window, or the text of the error.
std::variant<std::shared_ptr<Window>, std::string> AppImpl::build_window(const WindowSpec& spec) {
  WindowBuilder b(spec.label, spec.url);
  b.title(spec.title)
      .inner_size(static_cast<int>(std::lround(spec.width)), static_cast<int>(std::lround(spec.height)))
      .visible(spec.visible)
      .on_navigation(spec.navigation);
  if (spec.min_width > 0 && spec.min_height > 0)
    b.min_inner_size(static_cast<int>(std::lround(spec.min_width)), static_cast<int>(std::lround(spec.min_height)));
  b.cfg.focus = spec.focus;
  b.centered(spec.center);
  GtkWindow* owner = nullptr;
  // Checked before the window is built, so a vanished owner does not leave an unowned window
  // behind.
  if (spec.owner && !(owner = gtk_window_of(spec.owner.get())))
    return fmt::format("owner window `{}` is gone", spec.owner->label());
  auto r = b.build(*this);
  if (!r.ok()) return r.error();
  // An owned window stays above its owner and is destroyed with it, and on_destroy then runs for
  // it as for other windows.
  if (owner) {
    GtkWindow* own = gtk_window_of(r.value().get());
    gtk_window_set_transient_for(own, owner);
    gtk_window_set_destroy_with_parent(own, TRUE);
  }
  return std::move(r.value());
}

// ---------------------------------------------------------------------------

Builder::Builder() : state_(std::make_shared<StateMap>()) {}
Builder::~Builder() = default;

Builder& Builder::single_instance(std::function<void(std::vector<std::string>, std::string)> cb) {
  single_instance_ = true;
  second_start_ = std::move(cb);
  return *this;
}
// Lets fn add state and modules in one go. The function handed to fn refers to this builder, so it
// must not be called after the builder is gone.
Builder& Builder::parts(const std::function<void(StateMap&, const AddModule&)>& fn) {
  fn(*state_, [this](std::string name, ModuleHandler handler) { module(std::move(name), std::move(handler)); });
  return *this;
}

// Names are not checked here. For a repeated name, build keeps the first handler.
Builder& Builder::module(std::string name, ModuleHandler handler) {
  modules_.emplace_back(std::move(name), std::move(handler));
  return *this;
}
Builder& Builder::on_window_event(std::function<void(App&, WindowEvent&)> h) {
  window_event_ = std::move(h);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler h) {
  invoke_ = std::move(h);
  return *this;
}
Builder& Builder::setup(std::function<qdx::Result<qdx::Unit, std::string>(App&)> hook) {
  setup_ = std::move(hook);
  return *this;
}

struct Application::Impl {
  std::shared_ptr<Core> core;
};

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Application::~Application() = default;
std::shared_ptr<App> Application::handle() { return impl_->core->handle; }

// Turns the collected settings into an Application. They are moved out of the builder, so it is
// good for one build. No window is made here; that is left to the setup hook or later calls.
qdx::Result<std::unique_ptr<Application>, std::string> Builder::build(config::AppContext ctx) {
  auto core = std::make_shared<Core>();
  core->state = state_;
  core->handle = std::make_shared<AppImpl>(core, state_);

  // Claim the instance before touching the display: a second start only
  // hands over its arguments and ends.
  if (single_instance_) {
    auto si = SingleInstance::claim(ctx.config.identifier, second_start_, Limits::standard().second_start_call);
    if (!si.ok()) return qdx::err(si.error());
    core->single_instance = std::move(si.value());
  }

  if (!gtk_init_check(nullptr, nullptr)) return qdx::err(std::string("keine grafische Anzeige verfügbar"));
  // The calling thread becomes the GUI thread that on_gui_thread tests for, so run must be called
  // on it too.
  gui_thread = std::this_thread::get_id();

  // Needs ctx and its assets, so it comes before the move below. The asset cache is made after
  // that move, because it is built on the core's own copy.
  core->csp = config::csp_with_hashes(ctx.config.csp, ctx.assets->script_hashes());
  core->ctx = std::move(ctx);
  core->assets = std::make_unique<AssetCache>(*core->ctx.assets);
  // emplace keeps an existing entry, and the application's modules go in before the built-in ones,
  // so one named "tray" replaces the built-in "tray".
  for (auto& [name, h] : modules_) core->modules.emplace(name, std::move(h));
  core->resources = std::make_shared<Resources>();
  core->trays = std::make_shared<TrayHost>();
  core->desktop_id = core->ctx.package.name + ".desktop";
  // The built-in modules; the module table holds the core only weakly
  // through this raw pointer, as the core owns the table.
  Core* raw = core.get();
  const std::pair<const char*, bool (*)(Core&, ModuleCall&)> builtins[] = {
      {"app", app_module},     {"event", event_module}, {"image", image_module},
      {"menu", menu_module},   {"path", path_module},   {"resources", resources_module},
      {"tray", tray_module},   {"webview", webview_module}, {"window", window_module},
  };
  // The init-capture is needed because a structured binding cannot be captured directly in C++17.
  for (const auto& [name, fn] : builtins)
    core->modules.emplace(name, [raw, fn = fn](ModuleCall& c) { return fn(*raw, c); });
  core->window_event = std::move(window_event_);
  core->invoke = std::move(invoke_);
  core->setup = std::move(setup_);
  return std::make_unique<Application>(std::make_unique<Application::Impl>(Application::Impl{core}));
}

// Blocks in the GTK loop until the exit is requested, then takes things down in a fixed order and
// returns the exit code. The start-up steps are posted so that setup already runs inside the loop.
int Application::run(std::function<void(App&, RunEvent)> on_run_event) {
  auto core = impl_->core;
  core->on_run_event = std::move(on_run_event);
  core->running = true;
  post_gui([core] {
    if (core->setup) {
      auto r = core->setup(*core->handle);
      // A failed setup ends the process with code 101 straight away. _Exit runs no destructors and
      // flushes no streams, hence the explicit flush of the message.
      if (!r.ok()) {
        std::fprintf(stderr, "Quendarimox.app konnte nicht gestartet werden: %s\n", r.error().c_str());
        std::fflush(stderr);
        std::_Exit(101);
      }
    }
    // Set before Ready is reported, so that closing the last window from that callback already
    // counts as a quit.
    core->setup_done = true;
    if (core->on_run_event) core->on_run_event(*core->handle, RunEvent::Ready);
    bool none = false;
    {
      std::lock_guard lock(core->mu);
      none = core->windows.empty();
    }
    (void)none;
  });
  // A desktop session that ends sends SIGTERM, a terminal's Ctrl-C SIGINT,
  // a closed terminal SIGHUP: each is a normal quit, so the exit steps run.
  std::vector<guint> quit_signals;
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    quit_signals.push_back(g_unix_signal_add(
        sig,
        [](gpointer c) -> gboolean {
          // GLib calls this from the main loop, not from within the signal itself, so it may take
          // locks and allocate. Returning CONTINUE keeps the source, which is removed after the
          // loop by its id.
          static_cast<Core*>(c)->request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        core.get()));
  gtk_main();
  // From here a second signal ends the process at once, as without a loop.
  for (guint id : quit_signals) g_source_remove(id);
  core->running = false;
  // The windows are gone: a new start must not hand over to this process.
  if (core->single_instance) core->single_instance->release();
  finish_clipboard_store(Limits::standard());
  // Blocking work ends before the exit clean-up removes what it may use.
  qdx::shared_workers().stop();
  // Exit is reported after the workers have stopped. The core is still held here, so the callback
  // can use the App handle.
  if (core->on_run_event) core->on_run_event(*core->handle, RunEvent::Exit);
  return core->exit_code;
}

// Null for a null window, for one that is not a GtkWin and for one already destroyed, since
// on_destroy clears the pointer. The result is borrowed and is to be used on the GUI thread.
GtkWindow* gtk_window_of(const Window* w) {
  const auto* g = dynamic_cast<const GtkWin*>(w);
  return g && g->window_ ? GTK_WINDOW(g->window_) : nullptr;
}

}  // namespace qdx::shell
