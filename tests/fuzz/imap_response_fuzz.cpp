// Fuzzes the IMAP response decoder and the command encoder.
// - Decoder: the input is a server transcript; fed whole and in small
//   pieces it must give the same responses (and never crash or hang).
// - Encoder: the input as a command text; whatever is accepted must read
//   back as exactly one command line, so no text can inject a second one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap/command.h"
#include "mail/imap/decoder.h"
#include "mail/imap/response.h"

using namespace qdx::mail::imap;

namespace {

std::vector<std::string> decode(std::string_view in, std::size_t chunk, const Limits& limits) {
  ResponseDecoder d(limits);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < in.size(); i += chunk) {
    d.feed(in.substr(i, chunk));
    for (;;) {
      auto r = d.next();
      if (!r) {
        out.push_back("ERROR " + r.error().message);
        if (out.size() > 1 && out[out.size() - 2] == out.back()) return out;  // sticky cap error
        continue;
      }
      if (!*r) break;
      out.push_back(describe(**r));
    }
  }
  return out;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Small caps so that the fuzzer reaches them.
  Limits limits;
  limits.max_line = 4096;
  limits.max_literal = 8192;
  limits.max_response = 16384;
  limits.max_depth = 32;

  auto whole = decode(in, in.size() ? in.size() : 1, limits);
  auto pieces = decode(in, size % 11 + 1, limits);
  if (whole != pieces) std::abort();

  auto enc = encode_command("A1", Command(in));
  if (enc) {
    std::string wire;
    for (const auto& c : *enc) wire += c.bytes;
    if (!one_command(wire)) std::abort();
  }
  return 0;
}
