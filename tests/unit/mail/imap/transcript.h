// Feeds a server transcript to the response decoder in a chosen split and
// renders what comes out, so that tests compare splits line by line.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap/decoder.h"
#include "mail/imap/response.h"

namespace qdx::mail::imap::testing {

// Each response rendered, an error as "ERROR <message>". `next_piece`
// gives the size of the next piece to feed.
template <class NextPiece>
std::vector<std::string> decode_with(std::string_view transcript, NextPiece next_piece, Limits limits = {}) {
  ResponseDecoder d(limits);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < transcript.size();) {
    std::size_t n = std::min(next_piece(), transcript.size() - i);
    d.feed(transcript.substr(i, n));
    i += n;
    for (;;) {
      auto r = d.next();
      if (!r) {
        out.push_back("ERROR " + r.error().message);
        if (d.broken()) return out;  // sticky: the stream cannot be read on
        continue;
      }
      if (!*r) break;
      out.push_back(describe(**r));
    }
  }
  return out;
}

// chunk 0: all at once.
inline std::vector<std::string> decode(std::string_view transcript, std::size_t chunk, Limits limits = {}) {
  if (chunk == 0) chunk = transcript.empty() ? 1 : transcript.size();
  return decode_with(transcript, [chunk] { return chunk; }, limits);
}

inline std::vector<std::string> decode_random(std::string_view transcript, unsigned seed, Limits limits = {}) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> size(1, 23);
  return decode_with(transcript, [&] { return size(rng); }, limits);
}

// The whole-input result, after checking that byte by byte and several
// random splits give the same.
inline std::vector<std::string> decode_every_way(std::string_view transcript, Limits limits = {}) {
  auto whole = decode(transcript, 0, limits);
  EXPECT_EQ(decode(transcript, 1, limits), whole) << "byte by byte";
  for (unsigned seed = 1; seed <= 5; ++seed) EXPECT_EQ(decode_random(transcript, seed, limits), whole) << "seed " << seed;
  return whole;
}

}  // namespace qdx::mail::imap::testing
