// One target of the fuzz binary:
//
//   QDX_FUZZ_TARGET(utf7) { ... data, size ... return 0; }
//
// The binary runs the target its name asks for: it is called through a
// link named utf7_fuzz (the build makes one per target), or QDX_FUZZ_TARGET
// names the target. The targets are compiled together, which costs far
// less than one binary each.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qdx::fuzz {

using Target = int (*)(const std::uint8_t* data, std::size_t size);
bool add_target(const char* name, Target run);

}  // namespace qdx::fuzz

#define QDX_FUZZ_TARGET(name)                                                                        \
  static int name##_fuzz_input(const std::uint8_t* data, std::size_t size);                         \
  [[maybe_unused]] static const bool name##_fuzz_added = ::qdx::fuzz::add_target(#name, name##_fuzz_input); \
  static int name##_fuzz_input(const std::uint8_t* data, std::size_t size)
