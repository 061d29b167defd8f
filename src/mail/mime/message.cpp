/*
 * Turns a raw message into its displayable body and a few header values, and those into JSON.
 * parse_message lets GMime build the part tree over a stream that borrows the raw bytes, walk
 * gathers the HTML and text parts, and part_text decodes the ones used, with plain text passing
 * through next_text_body for format=flowed. Most header fields are read separately from the raw
 * bytes, Bcc from the parsed message. The raw bytes must outlive the stream, its substreams and
 * each view raw_content takes from them.
 */
#include "mail/mime/message.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/glib_owner.h"
#include "base/unicode_text.h"
#include "mail/mime/addresses.h"
#include "mail/mime/charset.h"
#include "mail/mime/headers.h"
#include "mail/mime/transfer_encoding.h"

// A read-only GMime stream over bytes we own. The parser keeps each part's
// content as a substream of its input instead of copying it, so with this
// stream a 25 MiB message is held once, not twice; and a part's bytes can
// be read straight from the view.
extern "C" {
// The parent has to be the first member: GObject and the casts below treat a pointer to this
// struct as a pointer to GMimeStream. The data is borrowed, and nothing here frees it.
struct QdxViewStream {
  GMimeStream parent;
  const char* data;
  gint64 size;
};
struct QdxViewStreamClass {
  GMimeStreamClass parent_class;
};
}

// Expects functions named qdx_view_stream_init and qdx_view_stream_class_init in this same scope,
// so those two are defined outside the namespaces.
G_DEFINE_TYPE(QdxViewStream, qdx_view_stream, GMIME_TYPE_STREAM)

namespace {

// A bound_end of -1 means no upper bound, so the end is then the size of the data. A bound past
// the data is cut to the size, which keeps reads inside the buffer.
gint64 view_end(GMimeStream* s) {
  auto* v = reinterpret_cast<QdxViewStream*>(s);
  return s->bound_end != -1 ? std::min(s->bound_end, v->size) : v->size;
}

// Positions count from the start of the whole buffer, not from bound_start, so they index the data
// directly. A read near the end is shortened, and one at the end returns 0.
ssize_t view_read(GMimeStream* s, char* buf, size_t len) {
  auto* v = reinterpret_cast<QdxViewStream*>(s);
  gint64 end = view_end(s);
  if (s->position >= end) return 0;
  gint64 n = std::min<gint64>(static_cast<gint64>(len), end - s->position);
  std::memcpy(buf, v->data + s->position, static_cast<size_t>(n));
  s->position += n;
  return static_cast<ssize_t>(n);
}

ssize_t view_write(GMimeStream*, const char*, size_t) {
  errno = EBADF;
  return -1;
}

int view_flush(GMimeStream*) { return 0; }
int view_close(GMimeStream*) { return 0; }
gboolean view_eos(GMimeStream* s) { return s->position >= view_end(s); }

int view_reset(GMimeStream* s) {
  s->position = s->bound_start;
  return 0;
}

// Offsets are absolute like the positions, and a target outside the bounds fails with the position
// unchanged. With bounds 10 to 50, seeking -5 from the end gives 45, while seeking to 5 is an
// error although the buffer has that byte.
gint64 view_seek(GMimeStream* s, gint64 offset, GMimeSeekWhence whence) {
  gint64 end = view_end(s);
  gint64 to = offset;
  if (whence == GMIME_STREAM_SEEK_CUR) to = s->position + offset;
  if (whence == GMIME_STREAM_SEEK_END) to = end + offset;
  if (to < s->bound_start || to > end) {
    errno = EINVAL;
    return -1;
  }
  s->position = to;
  return to;
}

gint64 view_tell(GMimeStream* s) { return s->position; }
// The length of the bounded range, wherever the position stands.
gint64 view_length(GMimeStream* s) { return view_end(s) - s->bound_start; }

// The caller owns the one reference to the new stream. Data and size must be set here, since init
// leaves the stream empty.
GMimeStream* new_view(const char* data, gint64 size, gint64 start, gint64 end) {
  auto* v = static_cast<QdxViewStream*>(g_object_new(qdx_view_stream_get_type(), nullptr));
  v->data = data;
  v->size = size;
  g_mime_stream_construct(&v->parent, start, end);
  return &v->parent;
}

// The new stream shares the buffer but has its own bounds and position, so reading one does not
// move the other. It keeps no reference to its source: only the bytes have to stay alive.
GMimeStream* view_substream(GMimeStream* s, gint64 start, gint64 end) {
  auto* v = reinterpret_cast<QdxViewStream*>(s);
  return new_view(v->data, v->size, start, end);
}

}  // namespace

static void qdx_view_stream_class_init(QdxViewStreamClass* klass) {
  GMimeStreamClass* c = &klass->parent_class;
  c->read = view_read;
  c->write = view_write;
  c->flush = view_flush;
  c->close = view_close;
  c->eos = view_eos;
  c->reset = view_reset;
  c->seek = view_seek;
  c->tell = view_tell;
  c->length = view_length;
  c->substream = view_substream;
}

static void qdx_view_stream_init(QdxViewStream* v) {
  v->data = nullptr;
  v->size = 0;
}

namespace qdx::mail::mime {
namespace {

// GMime's parser nests at most this deep: the walk follows every level it
// gives.
constexpr int kMaxDepth = 1024;

// The content bytes of a part, still transfer-encoded: a view into the
// message when the parser kept a substream of our input, else read out
// into `storage`.
std::string_view raw_content(GMimePart* part, std::string& storage) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  if (!wrapper) return {};
  GMimeStream* s = g_mime_data_wrapper_get_stream(wrapper);
  if (!s) return {};
  // Our own stream type gives access to the buffer, so the bounds alone yield the content with no
  // read and no change of position. Clamping start first and end against it keeps the length from
  // going negative.
  if (G_TYPE_CHECK_INSTANCE_TYPE(s, qdx_view_stream_get_type())) {
    auto* v = reinterpret_cast<QdxViewStream*>(s);
    gint64 start = std::clamp<gint64>(s->bound_start, 0, v->size);
    gint64 end = std::clamp<gint64>(view_end(s), start, v->size);
    return std::string_view(v->data + start, static_cast<std::size_t>(end - start));
  }
  // The stream may stand anywhere after earlier use, so it is rewound before reading. An error
  // ends the loop like the end of the stream does, keeping what was read so far. The result is a
  // view into `storage`, which the caller must keep alive.
  if (g_mime_stream_reset(s) != 0) return {};
  char buf[16384];
  for (;;) {
    ssize_t n = g_mime_stream_read(s, buf, sizeof buf);
    if (n <= 0) break;
    storage.append(buf, static_cast<std::size_t>(n));
  }
  return storage;
}

// The raw value of the last header of that name among the object's own.
std::optional<std::string_view> last_header(GMimeObject* object, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  if (!list) return std::nullopt;
  std::optional<std::string_view> found;
  int n = g_mime_header_list_get_count(list);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* hname = g_mime_header_get_name(h);
    const char* value = g_mime_header_get_raw_value(h);
    // A later match overwrites an earlier one. The view points at a string held by the GMime
    // object, so it must not outlive that object.
    if (hname && value && iequals_ascii(hname, name)) found = std::string_view(value);
  }
  return found;
}


bool is_attachment_disposition(GMimeObject* object) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(object);
  const char* type = d ? g_mime_content_disposition_get_disposition(d) : nullptr;
  return type && iequals_ascii(trim_ascii_space(type), "attachment");
}

bool has_file_name(GMimePart* part) {
  const char* name = g_mime_part_get_filename(part);
  return name && *name;
}

bool type_is(GMimeObject* object, const char* type, const char* subtype) {
  GMimeContentType* ct = g_mime_object_get_content_type(object);
  return ct && g_mime_content_type_is_type(ct, type, subtype);
}

// GMime reads a Content-Type it cannot parse ("text" alone) as
// application/octet-stream; RFC 2045 (5.2) reads it as text/plain, as the
// server's body structure does.
bool invalid_content_type(GMimeObject* object) {
  GMimeContentType* ct = g_mime_object_get_content_type(object);
  if (!ct) return false;
  const char* type = g_mime_content_type_get_media_type(ct);
  const char* subtype = g_mime_content_type_get_media_subtype(ct);
  if (!type || !*type || !subtype || !*subtype) return true;
  // Any other type was really parsed. Only application/octet-stream is ambiguous, either written
  // by the sender or put in by GMime, and the raw header decides which.
  if (!g_mime_content_type_is_type(ct, "application", "octet-stream")) return false;
  auto raw = last_header(object, "Content-Type");
  if (!raw) return false;
  // The type as written, without blanks and comments.
  std::string said;
  // Counts nesting, so that a ";" inside a comment does not end the type. "
  // Application/Octet-Stream (a;b); name=x" leaves "Application/Octet-Stream", which is valid,
  // while "text" leaves "text", which is not.
  int comment = 0;
  for (char c : *raw) {
    if (c == '(') ++comment;
    else if (c == ')' && comment > 0) --comment;
    else if (comment == 0 && c == ';') break;
    else if (comment == 0 && c != ' ' && c != '\t' && c != '\r' && c != '\n') said.push_back(c);
  }
  return !iequals_ascii(said, "application/octet-stream");
}

// The parts a reader sees as the message's text: the HTML alternative of
// each body where there is one, and the plain text parts. Attachments
// (by disposition, or named below the root unless `named` is set),
// embedded messages and the resources of a multipart/related are not body
// parts.
struct BodyLists {
  // Borrowed pointers in document order, usable only while the parsed message lives.
  std::vector<GMimePart*> html;
  std::vector<GMimePart*> text;
};

// Which lists a walk may fill; walk_alternative uses it to search for one kind at a time.
enum class Want { both, text, html };

void walk(GMimeObject* node, bool root, Want want, bool named, BodyLists& out, int depth);

// The root of a multipart/related: the part its "start" names, else the
// first (RFC 2387).
GMimeObject* related_root(GMimeMultipart* mp) {
  int n = g_mime_multipart_get_count(mp);
  if (n <= 0) return nullptr;
  const char* start = g_mime_object_get_content_type_parameter(GMIME_OBJECT(mp), "start");
  if (start) {
    std::string id(trim_ascii_space(start));
    // The content id is compared without angle brackets, so they are taken off the parameter. A
    // "start" that matches no child falls through to the first part.
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
    for (int i = 0; i < n; ++i) {
      GMimeObject* child = g_mime_multipart_get_part(mp, i);
      const char* cid = g_mime_object_get_content_id(child);
      if (cid && id == cid) return child;
    }
  }
  return g_mime_multipart_get_part(mp, 0);
}

// Picks text and HTML independently, so both lists can be filled from one multipart/alternative.
// Each alternative is walked into a list of its own because it may be a multipart itself: with
// text/plain followed by a multipart/related around HTML, the text comes from the first and the
// HTML from inside the second. The first one that yields something is taken with all its parts,
// and the search stops.
void walk_alternative(GMimeMultipart* mp, Want want, bool named, BodyLists& out, int depth) {
  int n = g_mime_multipart_get_count(mp);
  if (want != Want::html) {
    // Plain text usually comes first (least faithful, RFC 2046 5.1.4).
    for (int i = 0; i < n; ++i) {
      BodyLists probe;
      walk(g_mime_multipart_get_part(mp, i), false, Want::text, named, probe, depth + 1);
      if (!probe.text.empty()) {
        out.text.insert(out.text.end(), probe.text.begin(), probe.text.end());
        break;
      }
    }
  }
  if (want != Want::text) {
    // The last alternative is the sender's preferred one.
    for (int i = n - 1; i >= 0; --i) {
      BodyLists probe;
      walk(g_mime_multipart_get_part(mp, i), false, Want::html, named, probe, depth + 1);
      if (!probe.html.empty()) {
        out.html.insert(out.html.end(), probe.html.begin(), probe.html.end());
        break;
      }
    }
  }
}

void walk(GMimeObject* node, bool root, Want want, bool named, BodyLists& out, int depth) {
  // An attachment disposition on a multipart drops everything below it, and on the root it drops
  // the whole body.
  if (!node || depth > kMaxDepth || is_attachment_disposition(node)) return;
  if (GMIME_IS_MULTIPART(node)) {
    auto* mp = GMIME_MULTIPART(node);
    if (type_is(node, "multipart", "alternative")) {
      walk_alternative(mp, want, named, out, depth);
    } else if (type_is(node, "multipart", "related")) {
      walk(related_root(mp), false, want, named, out, depth + 1);
    } else {
      int n = g_mime_multipart_get_count(mp);
      for (int i = 0; i < n; ++i) walk(g_mime_multipart_get_part(mp, i), false, want, named, out, depth + 1);
    }
    return;
  }
  // An embedded message is neither a multipart nor a GMimePart, so the walk ends here without
  // looking inside it.
  if (!GMIME_IS_PART(node) || !(type_is(node, "text", "*") || invalid_content_type(node))) return;
  auto* part = GMIME_PART(node);
  if (!root && !named && has_file_name(part)) return;
  // A part let in for its invalid content type is not text/html, so it lands in the text list, as
  // text/plain would.
  if (type_is(node, "text", "html")) {
    if (want != Want::text) out.html.push_back(part);
  } else if (want != Want::html) {
    out.text.push_back(part);
  }
}

// The part's text: transfer encoding and charset undone by our decoders.
std::string part_text(GMimePart* part) {
  GMimeObject* object = GMIME_OBJECT(part);
  std::string storage;
  // `bytes` may point into `storage`, so both stay in this function until decoding is done.
  std::string_view bytes = raw_content(part, storage);
  std::string encoding = transfer_encoding_name(
      trim_ascii_space(last_header(object, "Content-Transfer-Encoding").value_or(std::string_view())));
  const char* charset = g_mime_object_get_content_type_parameter(object, "charset");
  std::string_view label = charset ? std::string_view(charset) : std::string_view("utf-8");
  // The transfer encoding is undone first, because the charset describes the decoded bytes. Under
  // any other encoding name the bytes are taken as they stand.
  if (encoding == "base64" || encoding == "quoted-printable")
    return decode_charset(decode_part_body(bytes, encoding), label);
  return decode_charset(bytes, label);
}

// Makes a header that is present but empty count as absent, so it gets no key in the JSON.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}


std::vector<WireAddress> bcc_of(GMimeMessage* message) {
  auto value = last_header(GMIME_OBJECT(message), "Bcc");
  if (!value) return {};
  // The raw value still has its folds, so it is unfolded before the addresses are parsed.
  auto list = parse_address_header(unfold_headers(*value));
  if (list.size() > kMaxBccAddresses) list.resize(kMaxBccAddresses);
  return list;
}

struct Param {
  std::string_view name, value;
};

// The parameters of a Content-Type value in their order, as GMime reads
// them (RFC 2231 joined and decoded).
template <class F>
void for_each_param(std::string_view content_type, F&& f) {
  ensure_mime_parser();
  // GMime wants a NUL-terminated string, which a view does not promise.
  std::string text(content_type);
  GMimeContentType* ct = g_mime_content_type_parse(nullptr, text.c_str());
  if (!ct) return;
  GMimeParamList* list = g_mime_content_type_get_parameters(ct);
  int n = list ? g_mime_param_list_length(list) : 0;
  for (int i = 0; i < n; ++i) {
    GMimeParam* p = g_mime_param_list_get_parameter_at(list, i);
    const char* name = g_mime_param_get_name(p);
    const char* value = g_mime_param_get_value(p);
    // The views point into the parsed type, which is released after the loop: a callback that
    // keeps a value must copy it, as next_text_body does.
    f(Param{name ? name : "", value ? value : ""});
  }
  g_object_unref(ct);
}

}  // namespace

std::string quote_prefix(std::size_t depth) {
  if (depth == 0) return {};
  std::string out(depth, '>');
  out += ' ';
  return out;
}

// Joins format=flowed lines: one ending in a blank continues in the next line of the same quote
// depth. "> a \n> b\nc" becomes "> a b\nc". With `delsp` the blank that marks the flow is dropped,
// so "a \nb" gives "ab" instead of "a b".
std::string unwrap_flowed(std::string_view text, bool delsp) {
  std::string normal;
  normal.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // CRLF and a lone CR both become one LF, so the loop below has to split at LF only.
    if (text[i] == '\r') {
      normal.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normal.push_back(text[i]);
    }
  }

  std::string out;
  out.reserve(normal.size());
  bool first_line = true;
  bool open = false;
  std::size_t open_depth = 0;
  std::string paragraph;
  // The line feed goes before each paragraph but the first, so none is added at the end. Text that
  // ends in LF keeps it, because its empty last line is emitted too.
  auto emit = [&] {
    if (!first_line) out.push_back('\n');
    first_line = false;
    out += quote_prefix(open_depth);
    out += paragraph;
    paragraph.clear();
    open = false;
  };

  std::string_view rest = normal;
  for (;;) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    std::size_t depth = 0;
    while (depth < line.size() && line[depth] == '>') ++depth;
    std::string_view content = line.substr(depth);
    if (!content.empty() && content.front() == ' ') content.remove_prefix(1);  // space-stuffed
    // The signature separator ends in a blank but is a fixed line. It is tested after unstuffing
    // and before `delsp` could shorten it.
    bool signature = content == "-- ";
    bool flowed = !signature && !content.empty() && content.back() == ' ';
    // Closes the open paragraph before this line is appended, since a change of quote depth or a
    // signature ends it even if its last line was flowed.
    if (open && (open_depth != depth || signature)) emit();
    if (delsp && flowed) content.remove_suffix(1);
    if (!open) {
      open = true;
      open_depth = depth;
    }
    paragraph.append(content);
    if (!flowed) emit();
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  // Text whose last line is flowed leaves a paragraph with nothing to continue it.
  if (open) emit();
  return out;
}

std::string next_text_body(std::string_view text, std::optional<std::string_view> content_type) {
  if (!content_type) return std::string(text);
  std::optional<std::string> format, delsp;
  for_each_param(*content_type, [&](const Param& p) {
    // The first parameter of a name wins; repeats are ignored.
    if (!format && p.name == "format") format = std::string(p.value);
    if (!delsp && p.name == "delsp") delsp = std::string(p.value);
  });
  if (!format || !iequals_ascii(*format, "flowed")) return std::string(text);
  return unwrap_flowed(text, delsp && iequals_ascii(*delsp, "yes"));
}

MessageBody parse_message(std::string_view raw) {
  ensure_mime_parser();
  MessageBody body;

  // The end of -1 leaves the view open to the full size of `raw`.
  auto stream = GObjectRef<GMimeStream>::adopt(new_view(raw.data(), static_cast<gint64>(raw.size()), 0, -1));
  auto parser = GObjectRef<GMimeParser>::adopt(g_mime_parser_new_with_stream(stream.get()));
  auto message = GObjectRef<GMimeMessage>::adopt(g_mime_parser_construct_message(parser.get(), nullptr));

  // Without a parsed message the raw input itself is shown as text, and the header fields below
  // are still looked up.
  if (!message) {
    body.content = utf8_lossy(raw);
  } else {
    BodyLists lists;
    GMimeObject* top = g_mime_message_get_mime_part(message.get());
    walk(top, true, Want::both, false, lists, 0);
    // Text that only comes in named parts (an inline "msg.txt") is still
    // the message's text.
    if (lists.html.empty() && lists.text.empty()) walk(top, true, Want::both, true, lists, 0);
    if (!lists.html.empty()) {
      std::string html = part_text(lists.html.front());
      // HTML that decodes to nothing leaves is_html false, so the plain text parts are used
      // instead.
      if (!html.empty()) {
        body.is_html = true;
        body.content = std::move(html);
      }
    }
    if (!body.is_html) {
      bool first = true;
      for (GMimePart* part : lists.text) {
        if (!first) body.content.push_back('\n');
        first = false;
        // Each part is unwrapped by its own Content-Type, since one may be flowed and the next
        // not.
        body.content += next_text_body(part_text(part), last_header(GMIME_OBJECT(part), "Content-Type"));
      }
    }
    body.bcc = bcc_of(message.get());
  }

  std::string headers = unfold_headers(header_block(raw));
  body.list_unsubscribe = non_empty(header_value(headers, "List-Unsubscribe"));
  body.list_unsubscribe_post = non_empty(header_value(headers, "List-Unsubscribe-Post"));
  body.auth_results = non_empty(header_value(headers, "Authentication-Results"));
  body.reply_to = non_empty(header_value(headers, "Reply-To"));
  if (auto refs = non_empty(header_value(headers, "References")))
    body.references = std::string(first_code_points(*refs, kMaxReferencesChars));
  return body;
}

// Takes the body by value so that its strings can be moved into the JSON. "contentType" and
// "content" are set even for an empty body, while a field without a value has no key.
nlohmann::json message_body_to_json(MessageBody body) {
  nlohmann::json out = nlohmann::json::object();
  out["contentType"] = body.is_html ? "html" : "text";
  out["content"] = std::move(body.content);
  auto put = [&](const char* key, std::optional<std::string>& v) {
    if (v) out[key] = std::move(*v);
  };
  put("listUnsubscribe", body.list_unsubscribe);
  put("listUnsubscribePost", body.list_unsubscribe_post);
  put("authResults", body.auth_results);
  put("replyTo", body.reply_to);
  put("references", body.references);
  if (!body.bcc.empty()) out["bcc"] = addresses_to_json(body.bcc);
  return out;
}

}  // namespace qdx::mail::mime
