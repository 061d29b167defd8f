#include "support/whisper_model.h"

#include <bit>
#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace qdx::test {
namespace {

// The loader's layout: magic, hyper-parameters, mel filters, vocabulary,
// then tensors (dimension count, name length, type, dimensions, name,
// data), all little-endian.
constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml"
constexpr std::int32_t kVocab = 51865;        // multilingual
// Text tokens in the file; the loader adds the special, language and
// timestamp tokens above them.
constexpr std::int32_t kTextTokens = 50257;
constexpr std::int32_t kAudioCtx = 1500;  // 30 s windows, as every real model
constexpr std::int32_t kMels = 80;
constexpr std::int32_t kFft = 201;
constexpr std::int32_t kF32 = 0;
// The model's type: half-precision weights, as the CPU convolution needs.
constexpr std::int32_t kF16 = 1;

std::uint16_t to_half(float f) {
  const auto x = std::bit_cast<std::uint32_t>(f);
  const auto sign = static_cast<std::uint16_t>(x >> 16 & 0x8000);
  const int exp = static_cast<int>(x >> 23 & 0xFF) - 127 + 15;
  const std::uint32_t mant = x & 0x7FFFFF;
  if (exp <= 0) return sign;  // tiny values: zero is close enough here
  if (exp >= 31) return sign | 0x7C00;
  auto h = static_cast<std::uint16_t>(sign | exp << 10 | mant >> 13);
  return mant & 0x1000 ? h + 1 : h;
}

class Writer {
 public:
  explicit Writer(const std::filesystem::path& file, std::uint32_t seed)
      : out_(file, std::ios::binary | std::ios::trunc), rng_(seed) {}

  void i32(std::int32_t v) { raw(&v, sizeof v); }
  void u32(std::uint32_t v) { raw(&v, sizeof v); }
  void bytes(const std::string& s) { raw(s.data(), s.size()); }
  void floats(std::size_t n, float lo, float hi, bool half = false) {
    std::uniform_real_distribution<float> d(lo, hi);
    if (half) {
      std::vector<std::uint16_t> v(n);
      for (auto& x : v) x = to_half(d(rng_));
      raw(v.data(), v.size() * sizeof(std::uint16_t));
      return;
    }
    std::vector<float> v(n);
    for (float& x : v) x = d(rng_);
    raw(v.data(), v.size() * sizeof(float));
  }
  // One tensor of random values around `centre`: matrices and convolution
  // kernels in half precision, vectors and positional embeddings in full.
  void tensor(const std::string& name, std::vector<std::int32_t> ne, float centre, float spread) {
    const bool half = ne.size() > 1 && name.find("positional_embedding") == std::string::npos &&
                      name.find(".bias") == std::string::npos;
    i32(static_cast<std::int32_t>(ne.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(half ? kF16 : kF32);
    std::size_t n = 1;
    for (std::int32_t d : ne) {
      i32(d);
      n *= static_cast<std::size_t>(d);
    }
    bytes(name);
    floats(n, centre - spread, centre + spread, half);
  }
  bool ok() const { return static_cast<bool>(out_); }

 private:
  void raw(const void* p, std::size_t n) { out_.write(static_cast<const char*>(p), static_cast<std::streamsize>(n)); }

  std::ofstream out_;
  std::mt19937 rng_;
};

// A layer's attention and MLP weights under prefix ("encoder.blocks.0.").
void block(Writer& w, const std::string& p, std::int32_t n, bool cross) {
  const float s = 1.0f / std::sqrt(static_cast<float>(n));
  auto norm = [&](const std::string& name) {
    w.tensor(p + name + ".weight", {n}, 1.0f, 0.1f);
    w.tensor(p + name + ".bias", {n}, 0.0f, 0.1f);
  };
  auto attention = [&](const std::string& a) {
    w.tensor(p + a + ".query.weight", {n, n}, 0, s);
    w.tensor(p + a + ".query.bias", {n}, 0, 0.1f);
    w.tensor(p + a + ".key.weight", {n, n}, 0, s);
    w.tensor(p + a + ".value.weight", {n, n}, 0, s);
    w.tensor(p + a + ".value.bias", {n}, 0, 0.1f);
    w.tensor(p + a + ".out.weight", {n, n}, 0, s);
    w.tensor(p + a + ".out.bias", {n}, 0, 0.1f);
  };
  norm("mlp_ln");
  w.tensor(p + "mlp.0.weight", {n, 4 * n}, 0, s);
  w.tensor(p + "mlp.0.bias", {4 * n}, 0, 0.1f);
  w.tensor(p + "mlp.2.weight", {4 * n, n}, 0, s / 2);
  w.tensor(p + "mlp.2.bias", {n}, 0, 0.1f);
  norm("attn_ln");
  attention("attn");
  if (cross) {
    norm("cross_attn_ln");
    attention("cross_attn");
  }
}

}  // namespace

bool write_tiny_whisper_model(const std::filesystem::path& file, const TinyWhisperModel& m) {
  Writer w(file, m.seed);
  const std::int32_t n = m.n_state;
  w.u32(kMagic);
  for (std::int32_t v : {kVocab, kAudioCtx, n, m.n_head, m.n_audio_layer, m.n_text_ctx, n, m.n_head,
                         m.n_text_layer, kMels, kF16})
    w.i32(v);

  w.i32(kMels);
  w.i32(kFft);
  w.floats(static_cast<std::size_t>(kMels) * kFft, 0.0f, 0.05f);

  // Synthetic token texts, most with a leading blank like real word
  // pieces; the decoder's blank suppression looks up " " itself.
  w.i32(kTextTokens);
  for (std::int32_t i = 0; i < kTextTokens; ++i) {
    std::string t = i == 220 && m.blank_token ? " " : (i % 3 ? " w" : "w") + std::to_string(i);
    w.u32(static_cast<std::uint32_t>(t.size()));
    w.bytes(t);
  }

  const float s = 1.0f / std::sqrt(static_cast<float>(n));
  w.tensor("encoder.positional_embedding", {n, kAudioCtx}, 0, 0.1f);
  w.tensor("encoder.conv1.weight", {3, kMels, n}, 0, 0.2f);
  w.tensor("encoder.conv1.bias", {1, n}, 0, 0.1f);
  w.tensor("encoder.conv2.weight", {3, n, n}, 0, s);
  w.tensor("encoder.conv2.bias", {1, n}, 0, 0.1f);
  w.tensor("encoder.ln_post.weight", {n}, 1.0f, 0.1f);
  w.tensor("encoder.ln_post.bias", {n}, 0, 0.1f);
  for (std::int32_t i = 0; i < m.n_audio_layer; ++i)
    block(w, "encoder.blocks." + std::to_string(i) + ".", n, false);

  w.tensor("decoder.positional_embedding", {n, m.n_text_ctx}, 0, 0.1f);
  w.tensor("decoder.token_embedding.weight", {n, kVocab}, 0, 0.5f);
  w.tensor("decoder.ln.weight", {n}, 1.0f, 0.1f);
  w.tensor("decoder.ln.bias", {n}, 0, 0.1f);
  for (std::int32_t i = 0; i < m.n_text_layer; ++i)
    block(w, "decoder.blocks." + std::to_string(i) + ".", n, true);
  return w.ok();
}

}  // namespace qdx::test
