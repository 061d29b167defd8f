// Fuzzes the SMTP reply reader and the DATA encoder.
// - Replies: the input is a server transcript, split into lines as the
//   line reader does. Every reply taken has a valid code, stays within the
//   caps, and parse_reply over the same lines agrees; EHLO keywords read
//   from it without crashing.
// - DATA: the input is a message. Encoded whole and in pieces it gives the
//   same bytes; those bytes have CRLF line ends only, end in CRLF "." CRLF
//   and hold that sequence nowhere else, and undoing the dot-stuffing
//   gives the message with its line ends made CRLF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mail/smtp/reply.h"
#include "fuzz_target.h"

namespace smtp_reply_target {

using namespace qdx::mail::smtp;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> split_lines(std::string_view in) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < in.size()) {
    std::size_t lf = in.find('\n', at);
    std::size_t end = lf == std::string_view::npos ? in.size() : lf;
    std::string_view line = in.substr(at, end - at);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    at = end + 1;
  }
  return out;
}

void fuzz_replies(std::string_view in) {
  std::vector<std::string> lines = split_lines(in);
  ReplyCaps caps{16, 2048};
  std::size_t at = 0;
  while (at < lines.size()) {
    ReplyParser p(caps);
    std::size_t used = 0;
    ReplyParser::Step step = ReplyParser::Step::more;
    while (at + used < lines.size() && step == ReplyParser::Step::more) step = p.feed(lines[at + used++]);
    std::vector<std::string> rest(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end());
    ParsedReply again = parse_reply(rest, caps);
    check(again.used == used);
    if (step == ReplyParser::Step::done) {
      Reply r = p.take();
      check(r.code >= 200 && r.code <= 559);
      check(!r.lines.empty() && r.lines.size() <= caps.max_lines);
      check(again.reply && again.reply->code == r.code && again.reply->lines == r.lines);
      Extensions e = parse_ehlo(r);
      for (const std::string& m : e.auth) check(!m.empty());
      (void)r.text();
    } else {
      check(!again.reply);
      if (step == ReplyParser::Step::bad) check(!p.problem().empty() && again.problem == p.problem());
      if (step == ReplyParser::Step::bad) at += used;  // go on after the bad line
      else break;
      continue;
    }
    at += used;
  }
}

void fuzz_data(std::string_view in) {
  std::string whole = encode_data(in);
  // Pieces whose sizes come from the input itself.
  DataEncoder enc;
  std::string pieces;
  std::size_t at = 0, k = 0;
  while (at < in.size()) {
    std::size_t n = 1 + static_cast<unsigned char>(in[k++ % in.size()]) % 7;
    enc.feed(in.substr(at, n), pieces);
    at += n;
  }
  enc.finish(pieces);
  check(pieces == whole);

  check(whole.size() >= 3 && whole.compare(whole.size() - 3, 3, ".\r\n") == 0);
  check(whole.size() == 3 || whole.compare(whole.size() - 5, 5, "\r\n.\r\n") == 0);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (whole[i] == '\r') check(i + 1 < whole.size() && whole[i + 1] == '\n');
    if (whole[i] == '\n') check(i > 0 && whole[i - 1] == '\r');
  }
  std::string_view body(whole.data(), whole.size() - 3);
  std::size_t end_marker = whole.find("\r\n.\r\n");
  check(end_marker == std::string::npos || end_marker + 5 == whole.size());
  check(whole.size() == 3 || whole.rfind(".\r\n", 0) != 0);

  // Undo the stuffing: each line's leading dot goes.
  std::string unstuffed;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t e = body.find("\r\n", pos);
    check(e != std::string_view::npos);
    std::string_view line = body.substr(pos, e - pos);
    if (!line.empty() && line.front() == '.') line.remove_prefix(1);
    unstuffed.append(line);
    unstuffed.append("\r\n");
    pos = e + 2;
  }
  std::string expect = normalize_crlf(in);
  if (!expect.empty() && expect.back() != '\n') expect += "\r\n";
  check(unstuffed == expect);
}

}  // namespace

QDX_FUZZ_TARGET(smtp_reply) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  fuzz_replies(in);
  fuzz_data(in);
  return 0;
}

}  // namespace smtp_reply_target
