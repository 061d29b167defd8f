// The MIME builder on large messages, set against the least the same
// bytes need: decoding the attachment's base64 from the record and
// encoding it again into 76-character lines (one pass each way, no tree,
// no headers). Cases: one 20 MiB binary attachment; one 20 MiB text body
// (quoted-printable); 200 attachments of 100 KiB. Pairs alternate builder
// and baseline; figures are medians and the ratio of the medians, plus the
// builder's peak extra memory as a multiple of the message size.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "mail/mime/builder.h"
#include "mail/mime/content_encoding.h"
#include "base/base64.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qdx;
using namespace qdx::mail;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(g());
  return s;
}

std::string text_of(std::size_t n) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += "Grüße aus Köln, die Sitzung ist um zehn Uhr im großen Saal = bitte pünktlich.\n";
  s.resize(n);
  return s;
}

struct Case {
  const char* label;
  OutgoingMail mail;
};

std::size_t baseline(const OutgoingMail& m) {
  std::size_t n = 0;
  if (!m.body.empty()) n += encode_quoted_printable(crlf_line_ends(m.body)).size();
  for (const OutAttachment& a : m.attachments) n += encode_base64_lines(*base64_decode(a.content_base64)).size();
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  Account account;
  account.user = "bench@example.org";
  std::vector<Case> cases;
  {
    OutgoingMail m;
    m.to = {{"", "to@example.org"}};
    m.attachments = {{"gross.bin", "application/octet-stream", base64_encode(random_bytes(20u << 20, 1)), {}}};
    cases.push_back({"one 20 MiB binary attachment", std::move(m)});
  }
  {
    OutgoingMail m;
    m.to = {{"", "to@example.org"}};
    m.body = text_of(20u << 20);
    cases.push_back({"20 MiB German text body", std::move(m)});
  }
  {
    OutgoingMail m;
    m.to = {{"", "to@example.org"}};
    for (int i = 0; i < 200; ++i)
      m.attachments.push_back({"teil" + std::to_string(i) + ".bin", std::nullopt,
                               base64_encode(random_bytes(100u << 10, unsigned(i))), {}});
    cases.push_back({"200 attachments of 100 KiB", std::move(m)});
  }
  std::printf("mime_bench: %d pairs per case\n", runs);
  for (const Case& c : cases) {
    std::vector<double> built, bare;
    std::size_t size = 0, sink = 0;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      auto msg = build_mime_message(c.mail, account, false);
      std::string bytes = serialize_message(*msg);
      built.push_back(ms_since(t0));
      size = bytes.size();
      t0 = Clock::now();
      sink += baseline(c.mail);
      bare.push_back(ms_since(t0));
    }
    // Peak heap while building, over the record itself.
    malloc_trim(0);
    struct mallinfo2 before = mallinfo2();
    std::size_t peak = 0;
    {
      auto msg = build_mime_message(c.mail, account, false);
      std::string bytes = serialize_message(*msg);
      peak = mallinfo2().uordblks + mallinfo2().hblkhd - before.uordblks - before.hblkhd;
    }
    double b = median(built), r = median(bare);
    std::printf("  %-32s builder %8.2f ms   baseline %8.2f ms   ratio %.2f   message %zu bytes, held %.2fx%s\n",
                c.label, b, r, r > 0 ? b / r : 0.0, size, double(peak) / double(size), sink ? "" : " ");
  }
  return 0;
}
