// The shell's reader of a call's JSON text (parse_json_text, which also
// lists repeated keys) against the plain parser on the same text. Cases:
// one key given 80,000 times (480 KB), 20,000 records that each repeat a
// key inside a value that a later member replaces, and 20,000 records
// without a repeat. Pairs alternate reader and baseline; figures are the
// medians, the spread (lowest to highest) and the ratio of the medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json_text.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Case {
  const char* label;
  std::string text;
  std::size_t repeats;  // entries the reader must list
};

std::string records(int n, const char* record) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + record;
  return s + "]";
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = argc > 1 ? std::atoi(argv[1]) : 9;
  int scale = pairs > 1 ? 1 : 100;  // a smoke run: a hundredth of the sizes
  std::vector<Case> cases;
  {
    std::string s = "{";
    int n = 80'000 / scale;
    for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + "\"k\":0";
    cases.push_back({"one key 80,000 times", s + "}", std::size_t(n - 1)});
  }
  cases.push_back({"20,000 replaced records", records(20'000 / scale, R"({"r":{"m":1,"m":2},"id":7,"r":{"m":3}})"),
                   std::size_t(20'000 / scale)});
  cases.push_back({"20,000 plain records", records(20'000 / scale, R"({"r":{"m":1},"id":7,"name":"x"})"), 0});
  std::printf("json_text_bench: %d pairs per case\n", pairs);
  for (const Case& c : cases) {
    std::vector<double> reader, plain;
    for (int i = 0; i < pairs; ++i) {
      auto t0 = Clock::now();
      qdx::ParsedJson p = qdx::parse_json_text(c.text);
      reader.push_back(ms_since(t0));
      if (p.value.is_discarded() || p.repeated.size() != c.repeats) {
        std::fprintf(stderr, "json_text_bench: %s: %zu repeated keys, not %zu\n", c.label, p.repeated.size(), c.repeats);
        return 1;
      }
      t0 = Clock::now();
      qdx::Json j = qdx::Json::parse(c.text);
      plain.push_back(ms_since(t0));
      if (j.is_discarded()) return 1;
    }
    auto [rlo, rhi] = std::minmax_element(reader.begin(), reader.end());
    auto [plo, phi] = std::minmax_element(plain.begin(), plain.end());
    double r = median(reader), b = median(plain);
    std::printf("  %-26s %7zu bytes  reader %9.2f ms (%.2f-%.2f)  plain parse %7.2f ms (%.2f-%.2f)  ratio %.2f\n",
                c.label, c.text.size(), r, *rlo, *rhi, b, *plo, *phi, b > 0 ? r / b : 0.0);
  }
  return 0;
}
