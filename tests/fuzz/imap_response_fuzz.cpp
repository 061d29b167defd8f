// Fuzzes the IMAP codec.
// - Decoder: the input is a server transcript. Fed whole, one byte at a
//   time and in small pieces it must give the same responses and the same
//   errors (and never crash or hang); the same with a literal sink, which
//   must also get the same bytes.
// - Encoder: the input drives the command builder; whatever it accepts
//   must read back as exactly one command line, so no argument can inject
//   a second one. A quoted string must read back as the text it quoted,
//   and a UID set as its UIDs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "mail/imap/command.h"
#include "mail/imap/decoder.h"
#include "mail/imap/response.h"
#include "mail/imap/uid_set.h"
#include "fuzz_target.h"

namespace imap_response_target {

using namespace qdx::mail::imap;

namespace {

struct Outcome {
  std::vector<std::string> responses;  // renderings; errors as "ERROR ..."
  std::string sunk;                    // what the sink got, with section headers
  bool operator==(const Outcome&) const = default;
};

Outcome decode(std::string_view in, std::size_t chunk, const Limits& limits, bool with_sink) {
  ResponseDecoder d(limits);
  Outcome out;
  if (with_sink)
    d.set_literal_sink(8, [&out](const SinkSection& s, std::uint64_t offset, std::string_view bytes) {
      if (offset == 0) out.sunk += "[" + std::to_string(s.seq) + " " + s.name + "[" + s.section + "] " + std::to_string(s.size) + "]";
      out.sunk.append(bytes);
      return std::error_code();
    });
  for (std::size_t i = 0; i < in.size(); i += chunk) {
    d.feed(in.substr(i, chunk));
    for (;;) {
      auto r = d.next();
      if (!r) {
        out.responses.push_back("ERROR " + r.error().message);
        if (d.broken()) return out;
        continue;
      }
      if (!*r) break;
      out.responses.push_back(describe(**r));
    }
  }
  return out;
}

void check_decoder(std::string_view in, bool with_sink) {
  // Small caps so that the fuzzer reaches them; the re-parse cap is out of
  // reach on purpose: it depends on how the bytes arrive.
  Limits limits;
  limits.max_line = 4096;
  limits.max_literal = 8192;
  limits.max_response = 16384;
  limits.max_depth = 32;
  limits.max_body_parts = 64;
  limits.max_parse_work = 1u << 30;
  auto whole = decode(in, in.size() ? in.size() : 1, limits, with_sink);
  if (decode(in, 1, limits, with_sink) != whole) std::abort();
  if (decode(in, in.size() % 11 + 1, limits, with_sink) != whole) std::abort();
}

// Reads the encoder's output as a server would: one line, then for every
// literal announcement at a line end its bytes and the next line piece.
bool one_command(const std::string& wire) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t crlf = wire.find("\r\n", pos);
    if (crlf == std::string::npos) return false;
    std::string_view line(wire.data() + pos, crlf - pos);
    if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) return false;
    if (line.find('\0') != std::string_view::npos) return false;
    pos = crlf + 2;
    if (line.empty() || line.back() != '}') return pos == wire.size();
    std::size_t open = line.rfind('{');
    if (open == std::string_view::npos) return pos == wire.size();
    std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    if (digits.empty() || digits.size() > 12) return pos == wire.size();
    std::size_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return pos == wire.size();
      n = n * 10 + std::size_t(c - '0');
    }
    if (n > wire.size() - pos) return false;
    pos += n;
  }
}

// The input as a series of builder steps: one byte picks the kind of
// argument, the next its length, then its bytes.
void check_encoder(std::string_view in) {
  Command cmd("X");
  std::vector<std::uint32_t> uids;
  while (in.size() >= 2) {
    unsigned op = static_cast<unsigned char>(in[0]) % 12;
    std::size_t len = std::min<std::size_t>(static_cast<unsigned char>(in[1]), in.size() - 2);
    std::string_view arg = in.substr(2, len);
    in.remove_prefix(2 + len);
    switch (op) {
      case 0: cmd.atom(arg); break;
      case 1: cmd.quoted(arg); break;
      case 2: cmd.string(arg, true); break;
      case 3: cmd.string(arg, false); break;
      case 4: cmd.mailbox(arg); break;
      case 5: cmd.encoded_mailbox(arg); break;
      case 6: cmd.flag_list_text(arg); break;
      case 7: cmd.date_time(arg); break;
      case 8: cmd.literal(std::string(arg), arg.size() % 2 ? LiteralMode::Sync : LiteralMode::NonSync); break;
      case 9: cmd.open_list(); break;
      case 10: cmd.close_list(); break;
      case 11:
        for (std::size_t i = 0; i + 4 <= arg.size(); i += 4)
          uids.push_back(std::uint32_t(std::uint8_t(arg[i])) << 24 | std::uint32_t(std::uint8_t(arg[i + 1])) << 16 |
                         std::uint32_t(std::uint8_t(arg[i + 2])) << 8 | std::uint8_t(arg[i + 3]));
        cmd.uid_set(uids);
        break;
    }
    // A quoted string reads back as the text it quoted.
    if (op == 1) {
      auto q = quote_string(arg);
      if (q) {
        auto r = parse_response("* LIST () NIL " + *q + "\r\n");
        if (!r || !r->get<ListData>() || r->get<ListData>()->mailbox != arg) std::abort();
      } else if (arg.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) {
        std::abort();
      }
    }
  }
  auto enc = encode_command("A1", cmd);
  if (enc) {
    std::string wire;
    for (const auto& c : *enc) wire += c.bytes;
    if (!one_command(wire)) std::abort();
  }
  // A UID set reads back as its UIDs, sorted and each once.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  if (uids.size() < 1000) {
    std::vector<std::uint32_t> small;
    for (auto u : uids)
      if (u < 100000) small.push_back(u);
    auto back = parse_uid_set(write_uid_set(small));
    if (!back || *back != small) std::abort();
  }
}

}  // namespace

QDX_FUZZ_TARGET(imap_response) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check_decoder(in, false);
  check_decoder(in, true);
  check_encoder(in);
  return 0;
}

}  // namespace imap_response_target
