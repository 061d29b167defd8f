// Calls of the web interface over the app scheme: the request's headers,
// the permission gate, the body read off the GUI thread, the hand-over to a
// module or the command dispatcher, and the one answer each request gets.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/glib_owner.h"
#include "base/json_text.h"
#include "base/worker_pool.h"
#include "shell/body_reader.h"
#include "shell/core.h"
#include "shell/limits.h"

namespace qdx::shell {

namespace {

std::optional<std::size_t> content_length(const Headers& headers) {
  for (const auto& [k, v] : headers) {
    if (k != "content-length") continue;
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
  qdx::shared_workers().post([v = std::make_shared<T>(std::move(value))] {});
}

}  // namespace

// Answers to IPC requests. Exactly one answer per request; a responder that
// is dropped unanswered still ends the request, so no page call hangs.

struct PendingRequest {
  qdx::GObjectRef<WebKitURISchemeRequest> req;
  std::atomic<bool> done{false};
  bool allow_any_origin = false;

  explicit PendingRequest(WebKitURISchemeRequest* r) : req(qdx::GObjectRef<WebKitURISchemeRequest>::ref(r)) {}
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

  void answer(Answer a) {
    if (done.exchange(true)) return;
    // The answer is written out on the answering thread, not the GUI thread.
    int status = 200;
    const char* type = "application/json";
    qdx::GBytesOwner body;
    switch (a.kind) {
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
        status = 400;
        body = bytes_of(a.json_text());
        break;
    }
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

Responder make_responder(std::shared_ptr<PendingRequest> p) {
  return [p = std::move(p)](Answer a) { p->answer(std::move(a)); };
}

// A call that passed the gate, waiting for its body.
struct Core::Call {
  std::string name;
  config::CallRoute route;
  Headers headers;
  std::shared_ptr<GtkWin> win;
  std::shared_ptr<PendingRequest> pending;
  bool json = false;
  std::size_t body_size = 0;
};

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
  bool local = win && view_uri.rfind(kPageBase, 0) == 0 && (!has_origin || origin_header == kOrigin);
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
  for (auto& [k, v] : headers)
    if (k == "content-type") call->json = v.rfind("application/json", 0) == 0;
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
                      call->pending->answer(Answer::err_text(kNoGuiText));
                  });
}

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
  call->body_size = body.value().size();
  if (!call->json) {
    dispatch(*call, std::move(body.value()).join());
    return;
  }
  auto parsed = std::make_shared<qdx::ParsedJson>();
  auto pieces = std::make_shared<BodyPieces>(std::move(body.value()));
  auto parse = [parsed, pieces] {
    Bytes text = std::move(*pieces).join();
    *parsed = parse_json_body(text);
  };
  auto then = [weak = weak_from_this(), call, parsed] {
    auto core = weak.lock();
    if (!core) return call->pending->answer(Answer::err_text(kNoGuiText));
    if (parsed->value.is_discarded())
      return call->pending->answer(Answer::err_text("Ungültige Anfrage: kein gültiges JSON"));
    core->dispatch(*call, std::move(parsed->value), std::move(parsed->repeated));
  };
  if (call->body_size <= kParseInlineUpTo) {
    parse();
    then();
  } else {
    run_off_gui(handle, std::move(parse), make_responder(call->pending), Answer::err_text(kNoGuiText), then);
  }
}

void Core::dispatch(Call& call, std::variant<Json, Bytes> payload, std::vector<qdx::RepeatedKey> repeated) {
  auto& route = call.route;
  if (route.kind == config::CallRoute::Kind::Module) {
    auto m = modules.find(route.module);
    if (m == modules.end()) {
      call.pending->answer(Answer::err_text(fmt::format("plugin {} not found", route.module)));
      return;
    }
    ModuleCall mc{route.command,
                  std::holds_alternative<Json>(payload) ? std::move(std::get<Json>(payload)) : Json::object(),
                  call.win, std::move(route.grants), handle, make_responder(call.pending), {},
                  call.win ? call.win->page_ : nullptr};
    for (const auto& g : mc.grants)
      if (g.scope)
        if (const auto* rec = ctx.gate.scope(*g.scope)) mc.scopes.push_back(*rec);
    // A module's fault answers this call; it never unwinds through GTK.
    try {
      if (!m->second(mc)) mc.respond(Answer::err_text(fmt::format("Command {} not found", call.name)));
    } catch (const std::exception& e) {
      mc.respond(Answer::err_text(fmt::format("Command {} failed: {}", call.name, e.what())));
    }
    if (call.body_size > kParseInlineUpTo) free_off_gui(std::pair(std::move(mc.args), std::move(payload)));
    return;
  }

  Invocation inv{call.name, std::move(payload), std::move(call.headers), call.win, handle,
                 make_responder(call.pending), std::move(repeated)};
  if (!invoke || !invoke(inv)) inv.respond(Answer::err_text(fmt::format("Command {} not found", call.name)));
  if (call.body_size > kParseInlineUpTo) free_off_gui(std::move(inv.payload));
}

}  // namespace qdx::shell
