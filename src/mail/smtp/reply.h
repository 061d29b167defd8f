// SMTP replies (RFC 5321 section 4.2) read line by line, the EHLO
// keywords, and the DATA encoding. Pure: no socket, fed with lines whose
// CRLF the line reader has taken off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qdx::mail::smtp {

struct Reply {
  int code = 0;                    // 200..599
  std::vector<std::string> lines;  // the text after "NNN-" / "NNN ", in order

  bool positive() const { return code >= 200 && code < 400; }
  bool transient() const { return code >= 400 && code < 500; }
  bool permanent() const { return code >= 500; }
  // The lines joined with one space: what error texts and searches see.
  std::string text() const;
};

// Caps on what a server may make us buffer for one reply: RFC 5321 allows
// 512 bytes a line; EHLO lists of big providers stay far below these.
struct ReplyCaps {
  std::size_t max_lines = 200;
  std::size_t max_bytes = 64 * 1024;
};

class ReplyParser {
 public:
  enum class Step { more, done, bad };

  explicit ReplyParser(ReplyCaps caps = {}) : caps_(caps) {}

  // One line without its CRLF. After `done` take() the reply; after `bad`
  // problem() says why, and the parser stays bad.
  Step feed(std::string_view line);
  Reply take();
  const std::string& problem() const { return problem_; }

 private:
  Step fail(std::string why);

  ReplyCaps caps_;
  Reply reply_;
  std::size_t bytes_ = 0;
  bool bad_ = false;
  std::string problem_;
};

// Parses a whole reply from lines (tests, the fuzz target).
struct ParsedReply {
  std::optional<Reply> reply;  // nullopt: more lines needed or bad
  std::string problem;         // set when bad
  std::size_t used = 0;        // lines taken
};
ParsedReply parse_reply(const std::vector<std::string>& lines, ReplyCaps caps = {});

// What an EHLO reply offers. Keywords and mechanism names are compared
// without case (RFC 5321 2.4).
struct Extensions {
  bool starttls = false;
  bool eightbitmime = false;
  bool smtputf8 = false;
  bool pipelining = false;
  std::optional<std::uint64_t> size;       // SIZE with a limit; 0 = no limit given
  std::vector<std::string> auth;           // upper case, in the server's order

  bool offers_auth(std::string_view mechanism) const;
};
// The first line is the greeting text of EHLO and carries no keyword.
Extensions parse_ehlo(const Reply& reply);

// A path for MAIL FROM / RCPT TO: false when the address could break out
// of "<...>" or the command line: CR, LF, other controls or DEL anywhere,
// "<" or ">" outside a quoted local part (RFC 5321 Quoted-string, where
// they are plain characters), a quoted part without its end. No length
// limit: RFC 5321 4.5.3.1 gives the sizes a server must take at least, and
// a server that takes no more says so with its reply.
bool safe_envelope_address(std::string_view address);

// The DATA content for `message`: lone CR and lone LF become CRLF (a bare
// LF before a dot is how SMTP smuggling ends a message early on lenient
// servers), a line that begins with "." gets one more (RFC 5321 4.5.2),
// and the end is CRLF "." CRLF. Incremental, so that a large message is
// sent in pieces without a second copy of it.
class DataEncoder {
 public:
  // Appends the encoding of `chunk` to `out`.
  void feed(std::string_view chunk, std::string& out);
  // Appends the end: CRLF if the message did not end with a line end, and
  // the final "." CRLF.
  void finish(std::string& out);

 private:
  bool at_line_start_ = true;
  bool pending_cr_ = false;
};

// The whole encoding at once.
std::string encode_data(std::string_view message);

// Line ends made CRLF: CRLF stays, lone CR and lone LF become CRLF.
std::string normalize_crlf(std::string_view text);

}  // namespace qdx::mail::smtp
