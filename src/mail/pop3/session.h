// One POP3 connection (RFC 1939 with CAPA, RFC 2449 response codes, STLS of
// RFC 2595, AUTH PLAIN of RFC 5034): opened secured and logged in, driven
// one command at a time, ended with QUIT. Not pooled; a failure drops it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "mail/model/account.h"
#include "mail/model/error.h"
#include "mail/pop3/limits.h"
#include "mail/pop3/reply.h"
#include "net/line_reader.h"
#include "net/stream.h"

namespace qdx::mail::pop3 {

struct Pop3Session {
  Pop3Session(net::Stream s, Pop3Limits l) : stream(std::move(s)), reader(pop3::read_buffer), limits(l) {}

  net::Stream stream;
  net::LineReader reader;
  Pop3Capabilities caps;
  Pop3Limits limits;
};

// Connect, TLS (from the first byte or after STLS), CAPA and login.
asio::awaitable<Result<Pop3Session, MailError>> open_pop3_session(const Account& account, ServerSettings server,
                                                                  Pop3Limits limits = Pop3Limits::standard());

// `command` and CR LF in one write.
asio::awaitable<Result<Unit, MailError>> pop3_io(Pop3Session& s, std::string command);
// One line without its line end, at most `max_bytes` with it.
asio::awaitable<Result<std::string, MailError>> pop3_read_line(Pop3Session& s,
                                                               std::size_t max_bytes = pop3::status_line_max);
// A line that is no status line is an error.
asio::awaitable<Result<Pop3Status, MailError>> pop3_read_status(Pop3Session& s);
// pop3_io, then pop3_read_status; "-ERR" is no error here.
asio::awaitable<Result<Pop3Status, MailError>> pop3_request(Pop3Session& s, std::string command);
// pop3_request; "-ERR" fails with "Fehler beim Mailserver".
asio::awaitable<Result<Unit, MailError>> pop3_command(Pop3Session& s, std::string command);
// The lines of a multi-line answer whose "+OK" has been read, dot-unstuffed,
// without the final "."; each line costs its length plus 2 against `limit`.
asio::awaitable<Result<std::vector<std::string>, MailError>> pop3_read_multiline(Pop3Session& s, std::uint64_t limit);
// The same answer joined with CR LF between lines (pop3_join_lines of the
// lines) without holding the lines apart: for message text.
asio::awaitable<Result<std::string, MailError>> pop3_read_multiline_joined(Pop3Session& s, std::uint64_t limit);
// The same answer line by line: `on_line` sees each line, unstuffed, valid
// during the call; an error it returns ends the read with that error.
using Pop3LineSink = std::function<Result<Unit, MailError>(std::string_view)>;
asio::awaitable<Result<Unit, MailError>> pop3_read_multiline_each(Pop3Session& s, std::uint64_t limit,
                                                                  Pop3LineSink on_line);
// Refills s.caps from CAPA; "-ERR" leaves it empty.
asio::awaitable<Result<Unit, MailError>> pop3_capa(Pop3Session& s);
// True when QUIT was written and answered "+OK"; never fails.
asio::awaitable<bool> pop3_quit(Pop3Session& s);

MailError pop3_temporary_failure();
MailError pop3_login_refused();
// "Fehler beim Mailserver", 500, server.
MailError pop3_server_error();
// "Mail zu groß für den Abruf", 413, bad.
MailError pop3_too_large_error();

}  // namespace qdx::mail::pop3
