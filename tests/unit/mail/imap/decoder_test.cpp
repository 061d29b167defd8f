// The response decoder: where literals are (the grammar decides, not how a
// line ends), that any split of the stream gives the same responses, the
// caps, literals held once, and the literal sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "mail/imap/decoder.h"
#include "mail/imap/response.h"
#include "unit/mail/imap/transcript.h"

// Counts the bytes this test binary allocates while `g_counting` is set.
namespace {
// Off by default, so what the test library allocates and what a test spends on building its input
// stay out of the count. A test turns it on only around its feeding loop.
std::atomic<bool> g_counting{false};
// A running total of requested bytes that is not lowered when memory is freed. It therefore shows
// temporary copies and outgrown buffers too, which a peak figure could hide.
std::atomic<std::size_t> g_allocated{0};
}  // namespace

// Replaces the allocation function for the whole program, which is why it stands outside any
// namespace. The default array form calls it too. Relaxed order is enough because the counter
// guards no other data.
void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocated.fetch_add(n, std::memory_order_relaxed);
  // malloc(0) may return null, but operator new must return a usable pointer even for size zero,
  // so it asks for one byte. The count still adds the requested zero.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The memory came from malloc, so it has to go back through free; leaving the library's own delete
// in place could mismatch the two.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qdx::mail::imap {
namespace {

using testing::decode;
using testing::decode_every_way;

struct TranscriptRow {
  const char* name;
  std::string input;
  std::vector<std::string> expect;  // renderings; "ERROR" matches any error
};

// Each row is decoded through decode_every_way and its renderings are compared in order. Limits
// left out are the decoder's defaults.
void check_transcripts(const std::vector<TranscriptRow>& rows, Limits limits = {}) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = decode_every_way(row.input, limits);
    // The loop below indexes both lists with one counter, so their lengths must agree first. A
    // mismatch ends the whole table and prints what was decoded.
    ASSERT_EQ(got.size(), row.expect.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Only the bare word is a wildcard. An expectation such as "ERROR response larger than 150
      // bytes" goes to the other branch and must match in full.
      if (row.expect[i] == "ERROR")
        EXPECT_EQ(got[i].rfind("ERROR", 0), 0u) << got[i];
      else
        EXPECT_EQ(got[i], row.expect[i]);
    }
  }
}

// Text after a status word or a plus runs to the line end, whatever it ends with. Were {5} in the
// greeting row taken as a literal, the five bytes "A1 OK" would be swallowed and the completion of
// that command would be lost.
TEST(ImapDecoder, FreeTextEndingInBracesIsNoLiteral) {
  check_transcripts({
      {"greeting", "* OK Dovecot ready {5}\r\nA1 OK x\r\n", {R"(* OK "Dovecot ready {5}")", R"(A1 OK "x")"}},
      {"greeting with a code", "* OK [CAPABILITY IMAP4rev1 LITERAL+] ready {12}\r\nA1 OK x\r\n",
       {R"(* OK [CAPABILITY ("IMAP4rev1" "LITERAL+")] "ready {12}")", R"(A1 OK "x")"}},
      {"untagged PREAUTH", "* PREAUTH as you {3}\r\n* 1 EXISTS\r\n", {R"(* PREAUTH "as you {3}")", "EXISTS 1"}},
      {"untagged BYE", "* BYE closing {0}\r\n", {R"(* BYE "closing {0}")"}},
      {"untagged NO with a code", "* NO [ALERT] quota {100}\r\n* 2 EXISTS\r\n",
       {R"(* NO [ALERT] "quota {100}")", "EXISTS 2"}},
      {"untagged BAD", "* BAD {5}\r\n* 2 EXISTS\r\n", {R"(* BAD "{5}")", "EXISTS 2"}},
      {"tagged OK", "A1 OK done {2}\r\nA2 OK x\r\n", {R"(A1 OK "done {2}")", R"(A2 OK "x")"}},
      {"tagged NO", "A1 NO [TRYCREATE] no {7}\r\nA2 OK x\r\n", {R"(A1 NO [TRYCREATE] "no {7}")", R"(A2 OK "x")"}},
      {"tagged BAD echoing the client's literal", "A3 BAD Error in IMAP command: SEARCH SUBJECT {5}\r\nA4 OK x\r\n",
       {R"(A3 BAD "Error in IMAP command: SEARCH SUBJECT {5}")", R"(A4 OK "x")"}},
      {"tagged BYE and PREAUTH", "A1 BYE x {1}\r\nA2 PREAUTH y {1}\r\n", {R"(A1 BYE "x {1}")", R"(A2 PREAUTH "y {1}")"}},
      {"a length past every cap is only text", "A1 NO {99999999999999999999999}\r\nA2 OK x\r\n",
       {R"(A1 NO "{99999999999999999999999}")", R"(A2 OK "x")"}},
      {"continuation", "+ Ready for literal data {5}\r\nA1 OK x\r\n", {R"(+ "Ready for literal data {5}")", R"(A1 OK "x")"}},
      {"bare continuation of braces", "+ {5}\r\n+ ~{5}\r\n", {R"(+ "{5}")", R"(+ "~{5}")"}},
      // The bytes after the line are read as responses, not swallowed.
      {"what follows has the announced length", "* OK [ALERT] {12}\r\n* 2 EXISTS\r\n",
       {R"(* OK [ALERT] "{12}")", "EXISTS 2"}},
      {"real literal right after such a line", "* OK ready {5}\r\n* 1 FETCH (BODY[] {5}\r\nhello)\r\n",
       {R"(* OK "ready {5}")", R"(FETCH 1 BODY[""] ="hello")"}},
      {"a line that looks like the literal's bytes", "* OK x {3}\r\nabc\r\nA1 OK y\r\n",
       {R"(* OK "x {3}")", "ERROR", R"(A1 OK "y")"}},
  });
}

// A literal counts only where the grammar allows a string. UID needs a number, so "UID {1}" fails
// at its own line end and the following "5)" is read as a second faulty line: two errors, then
// EXISTS. In a response or item the parser does not know, an announcement outside quotes is
// honoured and the bytes are kept raw.
TEST(ImapDecoder, LiteralsOnlyWhereAStringStands) {
  check_transcripts({
      {"no string in SEARCH", "* SEARCH 2 {3}\r\n* 4 EXISTS\r\n", {"ERROR", "EXISTS 4"}},
      {"no string for a UID", "* 1 FETCH (UID {1}\r\n5)\r\n* 2 EXISTS\r\n", {"ERROR", "ERROR", "EXISTS 2"}},
      {"unknown response keeps its literal", "* NAMESPACE (({5}\r\nINBOX \"/\")) NIL NIL\r\n* 3 EXISTS\r\n",
       {"UNKNOWN NAMESPACE \"* NAMESPACE (({5}\\x0d\\x0aINBOX \\\"/\\\")) NIL NIL\"", "EXISTS 3"}},
      {"unknown response: braces inside a quote are text", "* XFOO \"a {3}\r\n* 3 EXISTS\r\n",
       {R"(UNKNOWN XFOO "* XFOO \"a {3}")", "EXISTS 3"}},
      {"unknown FETCH item keeps its literal raw", "* 1 FETCH (X-FOO ({3}\r\na)b) UID 2)\r\n",
       {"FETCH 1 UID=2 X-FOO=\"({3}\\x0d\\x0aa)b)\""}},
      {"literal after literal", "* 1 FETCH (BODY[1] {2}\r\nab BODY[2] {0}\r\n BODY[3] {1}\r\n))\r\n",
       {R"~(FETCH 1 BODY["1"] part=1 ="ab" BODY["2"] part=2 ="" BODY["3"] part=3 =")")~"}},
  });
}

TEST(ImapDecoder, TranscriptsAreTheSameInAnySplit) {
  // Literal lengths include line ends: "Subject: a" is 10 bytes and two CR LF pairs make 14. A
  // zero-length literal is an empty string, not NIL. In the last row the fault comes after a
  // literal, and the rest of that line is dropped with it, so one error is reported and not two.
  check_transcripts({
      {"select",
       "* 172 EXISTS\r\n* 1 RECENT\r\n* OK [UNSEEN 12] first unseen\r\n* OK [UIDVALIDITY 3857529045] v\r\n"
       "* FLAGS (\\Answered \\Seen)\r\nA142 OK [READ-WRITE] SELECT completed\r\n",
       {"EXISTS 172", "RECENT 1", R"(* OK [UNSEEN 12] "first unseen")", R"(* OK [UIDVALIDITY 3857529045] "v")",
        R"(FLAGS ("\\Answered" "\\Seen"))", R"(A142 OK [READ-WRITE] "SELECT completed")"}},
      {"fetch with literals",
       "* 1 FETCH (UID 7 BODY[HEADER.FIELDS (SUBJECT)] {14}\r\nSubject: a\r\n\r\n BODY[1] {3}\r\nxyz)\r\n"
       "* 2 FETCH (UID 8 BODY[1] {0}\r\n)\r\nA5 OK done\r\n",
       {R"~(FETCH 1 UID=7 BODY["HEADER.FIELDS (SUBJECT)"] spec=HEADER.FIELDS fields=("SUBJECT") ="Subject: a\x0d\x0a\x0d\x0a" BODY["1"] part=1 ="xyz")~",
        R"(FETCH 2 UID=8 BODY["1"] part=1 ="")", R"(A5 OK "done")"}},
      {"LF-only line ends", "* 3 EXISTS\n* 1 FETCH (BODY[] {2}\nab)\nA1 OK x\n",
       {"EXISTS 3", R"(FETCH 1 BODY[""] ="ab")", R"(A1 OK "x")"}},
      {"blank lines are skipped", "* 3 EXISTS\r\n\r\n\nA1 OK x\r\n", {"EXISTS 3", R"(A1 OK "x")"}},
      {"parse error in the middle does not lose the rest", "* 1 FETCH (UID x)\r\n* 2 EXISTS\r\nA1 OK x\r\n",
       {"ERROR", "EXISTS 2", R"(A1 OK "x")"}},
      {"error after a literal ends with its line", "* 1 FETCH (BODY[] {2}\r\nab junk)\r\n* 2 EXISTS\r\n",
       {"ERROR", "EXISTS 2"}},
  });
}

TEST(ImapDecoder, SizeCapsAreErrorsBeforeBuffering) {
  Limits small;
  // Counts the response's text outside its literals, added up over all its pieces. In the row with
  // four 1-byte literals the pieces are 22, 12, 12, 12 and 32 bytes without line ends: each is
  // below 64, but together they make 90.
  small.max_line = 64;
  // Checked against the announced length. A number too large for 64 bits is held at the largest
  // 64-bit value instead of wrapping round to a small one that would pass.
  small.max_literal = 100;
  // Covers the literals of one response together: two of 90 bytes each pass the literal cap, but
  // their sum of 180 does not fit in 150.
  small.max_response = 150;
  check_transcripts(
      {
          {"a line that never ends", "* OK " + std::string(100, 'x'), {"ERROR response line longer than 64 bytes"}},
          // The announcement is enough: its bytes are never awaited.
          {"literal over its cap", "* 1 FETCH (BODY[] {101}\r\n", {"ERROR literal of 101 bytes exceeds the cap of 100"}},
          {"literal length past 64 bits", "* 1 FETCH (BODY[] {99999999999999999999999}\r\n",
           {"ERROR literal of 18446744073709551615 bytes exceeds the cap of 100"}},
          {"two literals over the response cap", "* 1 FETCH (BODY[1] {90}\r\n" + std::string(90, 'a') + " BODY[2] {90}\r\n",
           {"ERROR response larger than 150 bytes"}},
          {"line pieces together over the line cap",
           "* 1 FETCH (BODY[1] {1}\r\na BODY[2] {1}\r\nb BODY[3] {1}\r\nc BODY[4] {1}\r\nd " + std::string(30, ' ') + ")\r\n",
           {"ERROR response line longer than 64 bytes"}},
          {"within the caps", "* 1 FETCH (BODY[] {100}\r\n" + std::string(100, 'a') + ")\r\n",
           {"FETCH 1 BODY[\"\"] =\"" + std::string(100, 'a') + "\""}},
      },
      small);

  // A cap error is sticky.
  ResponseDecoder d(small);
  // Eighty bytes break the 64-byte line cap. The valid EXISTS line behind them is not returned by
  // the second call, unlike after a grammar error, where decoding goes on with the next line.
  d.feed(std::string(80, 'x') + "\r\n* 1 EXISTS\r\n");
  EXPECT_FALSE(d.next().ok());
  EXPECT_TRUE(d.broken());
  EXPECT_FALSE(d.next().ok());
}

// A SEARCH answer is read number by number, however long its line: runs of
// consecutive numbers become ranges, faults end with the line, and only the
// count of numbers is capped.
TEST(ImapDecoder, SearchAnswersAreReadAsTheyArrive) {
  Limits small;
  small.max_line = 64;
  // Low enough that the 40 numbers built below pass and the same run sent twice, 80 numbers, does
  // not.
  small.max_search_numbers = 50;
  std::string forty = "* SEARCH";
  // Gives 119 bytes, nearly twice the line cap, so an accepted answer shows that the cap does not
  // apply to SEARCH.
  for (int i = 1; i <= 40; ++i) forty += " " + std::to_string(i);
  // A range grows only while each number is one more than the last: 5 4 5 6 becomes 5 and 4:6,
  // with repeats kept and the MODSEQ item between them not breaking the run. After 4294967295 a 1
  // starts a new entry. Exceeding the number cap is not sticky: the rest of the line is skipped
  // and EXISTS still arrives.
  check_transcripts(
      {
          {"longer than a line may be", forty + " 45\r\n", {"SEARCH 1:40 45"}},
          {"empty, with and without a space", "* SEARCH\r\n* SEARCH \r\n", {"SEARCH", "SEARCH"}},
          {"order and repeats as sent, MODSEQ between", "* search  5 4 5 (MODSEQ 12) 6\r\n",
           {"SEARCH 5 4:6 MODSEQ=12"}},
          {"spaces inside the MODSEQ item", "* SEARCH 2 ( modseq  7 )\n* 2 EXISTS\n",
           {"SEARCH 2 MODSEQ=7", "EXISTS 2"}},
          {"the top UID", "* SEARCH 4294967294 4294967295 1\r\n", {"SEARCH 4294967294:4294967295 1"}},
          {"a word", "* SEARCH 1 two 3\r\n* 2 EXISTS\r\n", {"ERROR", "EXISTS 2"}},
          {"past 32 bits", "* SEARCH 4294967296\r\n* 2 EXISTS\r\n", {"ERROR", "EXISTS 2"}},
          {"MODSEQ without its number", "* SEARCH 1 (MODSEQ)\r\nA1 OK x\r\n", {"ERROR", R"(A1 OK "x")"}},
          {"unclosed item at the line end", "* SEARCH 1 (MODSEQ 5\r\nA1 OK x\r\n", {"ERROR", R"(A1 OK "x")"}},
          {"a lone CR", "* SEARCH 1\r2\r\n* 2 EXISTS\r\n", {"ERROR", "EXISTS 2"}},
          {"more numbers than the cap, past the line cap",
           "* SEARCH" + std::string(60, ' ') + forty.substr(8) + forty.substr(8) + "\r\n* 2 EXISTS\r\n",
           {"ERROR SEARCH answer: more than 50 numbers", "EXISTS 2"}},
          {"another keyword", "* SEARCHES 1\r\n", {R"(UNKNOWN SEARCHES "* SEARCHES 1")"}},
      },
      small);
}

// A million UIDs in one line: never held as a line, and a run is one range.
TEST(ImapDecoder, MillionUidSearchIsHeldAsItsRanges) {
  std::string line = "* SEARCH";
  // Replacing the number 500000 by 2000000 breaks the run in the middle, so the answer must come
  // out as three ranges and not one.
  for (std::uint32_t i = 1; i <= 1'000'000; ++i) line += " " + std::to_string(i == 500'000 ? 2'000'000 : i);
  line += "\r\nA1 OK done\r\n";
  ResponseDecoder d;
  std::vector<Response> got;
  // Reset only after the input is built, so its several megabytes are not charged to the decoder.
  g_allocated = 0;
  g_counting = true;
  std::size_t most_buffered = 0;
  // Pieces of 64 KiB ignore number boundaries, so a number may be cut in two and has to be joined
  // across feeds.
  for (std::size_t at = 0; at < line.size(); at += 64 * 1024) {
    d.feed(std::string_view(line).substr(at, 64 * 1024));
    // One piece can complete more than one response, as the last one does with the SEARCH line and
    // the tagged OK. An empty optional means more input is needed.
    for (;;) {
      auto r = d.next();
      ASSERT_TRUE(r.ok()) << r.error().message;
      if (!*r) break;
      got.push_back(std::move(**r));
    }
    // Taken after everything ready has been read, so it measures what the decoder keeps between
    // feeds.
    most_buffered = std::max(most_buffered, d.buffered());
  }
  g_counting = false;
  ASSERT_EQ(got.size(), 2u);
  const auto* s = got[0].get<SearchData>();
  ASSERT_NE(s, nullptr);
  // Counts the numbers as sent, not the ranges they were folded into.
  EXPECT_EQ(s->count, 1'000'000u);
  // The ranges stay in the order of arrival: 2000000 stands between two lower ranges and is not
  // sorted to the end.
  EXPECT_EQ(s->nums, (SequenceSet{{1, 499'999}, {2'000'000, 2'000'000}, {500'001, 1'000'000}}));
  EXPECT_LE(most_buffered, 64u * 1024);
  // The counter never goes down, so even a buffer that held the line and was freed again would
  // show here.
  EXPECT_LT(g_allocated.load(), 512u * 1024) << "the line is about 6.9 MB";
}

// A peer that trickles a response with thousands of literals forces a parse
// per literal; the work is capped. Data that arrives together is taken in
// one parse, and a realistic response trickled in passes.
TEST(ImapDecoder, ReparseWorkIsCapped) {
  std::string many = "* 1 FETCH (X-LIST (";
  // Each turn adds 7 bytes. If every literal restarts the parse from the beginning, the work is
  // about 7 times 3000 squared over 2, or 31 million bytes, for an input of some 21 thousand.
  for (int i = 0; i < 3000; ++i) many += " {1}\r\nx";
  many += "))\r\n";
  Limits limits;
  // About one million bytes: far below what the trickled input costs, far above one pass over the
  // same text.
  limits.max_parse_work = 1u << 20;
  // A piece size of 1 feeds single bytes; the 0 used further down hands over the whole text at
  // once.
  auto trickled = decode(many, 1, limits);
  ASSERT_EQ(trickled.size(), 1u);
  EXPECT_NE(trickled[0].find("bytes of parsing"), std::string::npos) << trickled[0];
  auto whole = decode(many, 0, limits);
  ASSERT_EQ(whole.size(), 1u);
  // Passing under the same limits shows that the cap is on repeated work, not on the number of
  // literals.
  EXPECT_EQ(whole[0].rfind("FETCH 1 X-LIST=", 0), 0u) << whole[0].substr(0, 80);

  // 400 attachments with literal file names, one byte at a time.
  std::string structure = "* 1 FETCH (UID 3 BODYSTRUCTURE (";
  for (int i = 0; i < 400; ++i)
    structure += "(\"application\" \"pdf\" (\"name\" {8}\r\nf\xc3\xbcr.pdf) NIL NIL \"base64\" 100)";
  structure += " \"mixed\"))\r\n";
  // Runs with the default limits, so the default work cap must leave room for 400 literals
  // arriving byte by byte.
  auto one_by_one = decode(structure, 1);
  ASSERT_EQ(one_by_one.size(), 1u);
  EXPECT_EQ(one_by_one, decode(structure, 0));
  EXPECT_EQ(one_by_one[0].rfind("FETCH 1 UID=3 BODYSTRUCTURE=(multipart", 0), 0u) << one_by_one[0].substr(0, 80);
}

TEST(ImapDecoder, DiscardDropsEverythingBuffered) {
  ResponseDecoder d;
  // The input stops inside a literal: five bytes are announced and two have come. Discarding must
  // therefore forget the half-read literal as well as the buffered bytes.
  d.feed("A1 OK begin TLS\r\n* OK injected\r\n* 1 FETCH (BODY[] {5}\r\nab");
  auto r = d.next();
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_TRUE((*r)->is_tagged("A1"));
  EXPECT_GT(d.buffered(), 0u);
  // What arrived before the switch to TLS must not be read as if it had come over TLS. The call is
  // made after the tagged OK has been taken out and before new data is fed.
  d.discard_buffered();
  EXPECT_EQ(d.buffered(), 0u);
  // Had the pending literal survived, the first three bytes of this line would be taken as its
  // missing end and no EXISTS would come out.
  d.feed("* 2 EXISTS\r\n");
  r = d.next();
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ(describe(**r), "EXISTS 2");
}

// Returns exactly n bytes by repeating one unit and cutting the last repeat to fit; for n of 0 the
// result is empty. The content is the same on each call, so it can be compared after decoding.
std::string pattern(std::size_t n) {
  // Bytes that would confuse a framer: line ends, parens, announcements.
  static const std::string_view unit = ")\r\n{5}\r\n* OK x\r\nA1 OK\r\n\x00\xff";
  std::string out;
  out.reserve(n);
  while (out.size() < n) out.append(unit.substr(0, std::min(unit.size(), n - out.size())));
  return out;
}

// A literal is moved from the buffer reserved at its announcement into the
// model: never copied, never grown by doubling.
TEST(ImapDecoder, LiteralIsHeldOnce) {
  const std::size_t size = 4u << 20;
  const std::string body = pattern(size);
  const std::string transcript = "* 1 FETCH (UID 5 BODY[] {" + std::to_string(size) + "}\r\n" + body + ")\r\n";
  ResponseDecoder d;
  std::optional<Response> got;
  // Counting starts once the body and the transcript exist; each of them alone is over 4 MiB.
  g_allocated = 0;
  g_counting = true;
  std::size_t fed = 0;
  for (std::size_t i = 0; i < transcript.size(); i += 64 * 1024) {
    std::string_view piece = std::string_view(transcript).substr(i, 64 * 1024);
    d.feed(piece);
    // Until the response is complete, the decoder should report exactly the bytes handed to it.
    // Once it has been returned, nothing should be left.
    fed += piece.size();
    auto r = d.next();
    ASSERT_TRUE(r.ok());
    if (*r) got = std::move(**r);
    // What came, not what was announced.
    EXPECT_EQ(d.buffered(), got ? 0 : fed);
  }
  g_counting = false;
  ASSERT_TRUE(got);
  // The empty name asks for the section sent as BODY[], which is the whole message.
  const BodySection* s = got->get<FetchData>()->find_section("");
  ASSERT_TRUE(s && s->data);
  // A plain truth check keeps a mismatch from printing 4 MiB twice.
  EXPECT_TRUE(*s->data == body);
  // The limit is 4194304 plus 524288 bytes. One more copy of the literal would add another 4 MiB
  // to the running total, and growth by doubling would also exceed the slack.
  EXPECT_LT(g_allocated.load(), size + size / 8) << "allocated for a literal of " << size;
}

// Records what a sink receives, so that a test can check the sections, the bytes and the order of
// the pieces after the decoder is done.
struct DecodedLiterals {
  std::vector<SinkSection> sections;
  std::string bytes;
  // Where the next piece has to start. It returns to 0 at the end of a literal, so one recorder
  // can follow several in a row.
  std::uint64_t next_offset = 0;
  bool in_order = true;
};

// Builds a sink that writes into the given record. The record is captured by reference and must
// outlive the decoder's use of the sink. With the default limit it never reports a failure.
LiteralSink collect(DecodedLiterals& into, std::uint64_t fail_after = UINT64_MAX) {
  return [&into, fail_after](const SinkSection& s, std::uint64_t offset, std::string_view bytes) -> std::error_code {
    // A literal's first piece has offset 0, so the number of recorded sections is the number of
    // literals begun.
    if (offset == 0) into.sections.push_back(s);
    if (offset != into.next_offset) into.in_order = false;
    // For a size of 1000, a piece of 64 bytes at offset 936 ends at 1000 and resets the expected
    // offset to 0; the same piece at 872 sets it to 936.
    into.next_offset = offset + bytes.size() == s.size ? 0 : offset + bytes.size();
    // Tested before the append, so a refused piece leaves no bytes behind and the record never
    // grows past the limit.
    if (into.bytes.size() + bytes.size() > fail_after) return std::make_error_code(std::errc::no_space_on_device);
    into.bytes.append(bytes);
    // An empty error code means success and lets the decoder go on.
    return {};
  };
}

// Feeds the transcript in pieces and renders each response as soon as it is ready. The piece size
// must be greater than 0, or the loop would not advance.
std::vector<std::string> drain(ResponseDecoder& d, std::string_view transcript, std::size_t piece) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < transcript.size(); i += piece) {
    d.feed(transcript.substr(i, piece));
    for (;;) {
      auto r = d.next();
      if (!r) {
        out.push_back("ERROR " + r.error().message);
        // The first error ends the run and the rest of the transcript is not fed, so an error can
        // only be the last entry of the result.
        return out;
      }
      if (!*r) break;
      out.push_back(describe(**r));
    }
  }
  return out;
}

TEST(ImapDecoder, LargeBodySectionGoesToTheSink) {
  // 5242880 bytes, the number the expected rendering gives after "sink=".
  const std::size_t size = 5u << 20;
  const std::string body = pattern(size);
  const std::string transcript = "* 12 FETCH (UID 99 BODY[]<0> {" + std::to_string(size) + "}\r\n" + body +
                                 " FLAGS (\\Seen))\r\n* 13 FETCH (UID 100 BODY[] {5}\r\nsmall)\r\nA1 OK done\r\n";
  // The section in the sink renders as NIL with its byte count, while the 5-byte body of the
  // second message is under the threshold and is held as usual. FLAGS is sent after the large
  // literal and still ends up in the same response.
  const std::vector<std::string> expect = {
      R"(FETCH 12 UID=99 FLAGS=("\\Seen") BODY[""] <0> =NIL sink=5242880)",
      R"(FETCH 13 UID=100 BODY[""] ="small")",
      R"(A1 OK "done")",
  };
  // Once in 64 KiB pieces and once in a single feed, where the literal and everything after it are
  // already present. Each round has a fresh decoder and record.
  for (std::size_t piece : {std::size_t(64 * 1024), transcript.size()}) {
    SCOPED_TRACE(piece);
    DecodedLiterals sunk;
    ResponseDecoder d;
    // Set before the first feed. Literals of body sections that reach this threshold of 1 MiB go
    // to the callback.
    d.set_literal_sink(1u << 20, collect(sunk));
    EXPECT_EQ(drain(d, transcript, piece), expect);
    EXPECT_TRUE(sunk.in_order);
    EXPECT_TRUE(sunk.bytes == body);
    ASSERT_EQ(sunk.sections.size(), 1u);
    const SinkSection& s = sunk.sections[0];
    EXPECT_EQ(s.seq, 12u);
    // The UID stands before the literal on the wire, so it is already known when the sink is
    // called.
    EXPECT_EQ(s.uid, 99u);
    EXPECT_EQ(s.name, "BODY");
    EXPECT_EQ(s.section, "");
    // The origin comes from the <0> after the section, which the rendering keeps as well.
    EXPECT_EQ(s.origin, 0u);
    EXPECT_EQ(s.size, size);
    EXPECT_EQ(d.buffered(), 0u);
  }

  // The caps are for what is held: a literal for the sink passes them.
  Limits small;
  small.max_literal = 100;
  small.max_response = 150;
  ResponseDecoder capped(small);
  DecodedLiterals big;
  // With a threshold of 10 the 1000-byte literal goes to the sink, although it exceeds both the
  // literal cap of 100 and the response cap of 150.
  capped.set_literal_sink(10, collect(big));
  const std::string over = "* 1 FETCH (UID 5 BODY[] {1000}\r\n" + std::string(1000, 'x') + ")\r\n";
  EXPECT_EQ(drain(capped, over, 64), (std::vector<std::string>{R"(FETCH 1 UID=5 BODY[""] =NIL sink=1000)"}));
  EXPECT_EQ(big.bytes, std::string(1000, 'x'));
}

// Size alone does not decide: only a literal that is the value of a body section goes to the sink.
// Quoted strings, envelope fields and unknown items of 8 bytes stay in the response although they
// exceed the threshold of 4.
TEST(ImapDecoder, WhatGoesToTheSink) {
  struct Row {
    const char* name;
    std::string input;
    std::string expect;
    std::string sunk;  // bytes the sink got
  };
  const std::vector<Row> rows = {
      {"literal8 of BINARY, UID after it",
       std::string("* 3 FETCH (BINARY[2] ~{6}\r\n\x00\x01\x02\x03\x04\x05 UID 7)\r\n", 42),
       R"(FETCH 3 UID=7 BINARY["2"] part=2 =NIL sink=6)", std::string("\x00\x01\x02\x03\x04\x05", 6)},
      {"RFC822.TEXT", "* 3 FETCH (RFC822.TEXT {6}\r\nabcdef)\r\n", R"(FETCH 3 RFC822.TEXT[""] =NIL sink=6)", "abcdef"},
      {"below the threshold stays", "* 3 FETCH (BODY[1] {3}\r\nabc)\r\n", R"(FETCH 3 BODY["1"] part=1 ="abc")", ""},
      {"a quoted section stays", "* 3 FETCH (BODY[1] \"abcdefgh\")\r\n", R"(FETCH 3 BODY["1"] part=1 ="abcdefgh")", ""},
      {"an envelope string stays",
       "* 3 FETCH (ENVELOPE (NIL {8}\r\nabcdefgh NIL NIL NIL NIL NIL NIL NIL NIL))\r\n",
       R"(FETCH 3 ENVELOPE=(NIL "abcdefgh" () () () () () () NIL NIL))", ""},
      {"an unknown item stays", "* 3 FETCH (X-RAW {8}\r\nabcdefgh)\r\n", "FETCH 3 X-RAW=\"{8}\\x0d\\x0aabcdefgh\"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Single bytes make the sink decision fall while the literal is still incomplete; the full
    // length makes it fall with all bytes at hand. Both must give the same rendering and the same
    // sunk bytes.
    for (std::size_t piece : {std::size_t(1), row.input.size()}) {
      DecodedLiterals sunk;
      ResponseDecoder d;
      d.set_literal_sink(4, collect(sunk));
      EXPECT_EQ(drain(d, row.input, piece), std::vector<std::string>{row.expect});
      EXPECT_EQ(sunk.bytes, row.sunk);
    }
  }
}

TEST(ImapDecoder, FailingSinkStopsWithItsError) {
  DecodedLiterals sunk;
  ResponseDecoder d;
  // The literal of 1000 bytes is over the threshold of 16, and the record refuses the piece that
  // would take it past 100 bytes, so the failure comes in the middle of the literal.
  d.set_literal_sink(16, collect(sunk, 100));
  const std::string transcript = "* 1 FETCH (BODY[] {1000}\r\n" + pattern(1000) + ")\r\n* 2 EXISTS\r\n";
  auto out = drain(d, transcript, 64);
  // One entry means that neither the FETCH nor the EXISTS after it was returned.
  ASSERT_EQ(out.size(), 1u);
  // Only the prefix is compared; the text after it may depend on the platform's error messages.
  EXPECT_EQ(out[0].rfind("ERROR literal sink: ", 0), 0u) << out[0];
  EXPECT_TRUE(d.broken());
  // Asking again gives a failure and no response. It has kind Io and carries the very code the
  // sink returned, so a caller can tell a full disk from a bad stream.
  auto again = d.next();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ErrorKind::Io);
  EXPECT_EQ(again.error().io, std::make_error_code(std::errc::no_space_on_device));
  EXPECT_LE(sunk.bytes.size(), 100u);
}

}  // namespace
}  // namespace qdx::mail::imap
