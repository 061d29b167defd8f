// libFuzzer's entry points for the fuzz binary: the target is chosen once,
// from the name the binary was called by (NAME_fuzz) or QDX_FUZZ_TARGET.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "fuzz_target.h"

namespace qdx::fuzz {
namespace {

std::map<std::string, Target>& targets() {
  static std::map<std::string, Target> all;
  return all;
}

Target g_chosen = nullptr;

}  // namespace

bool add_target(const char* name, Target run) {
  targets()[name] = run;
  return true;
}

}  // namespace qdx::fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  using namespace qdx::fuzz;
  std::string name;
  if (const char* env = std::getenv("QDX_FUZZ_TARGET")) {
    name = env;
  } else if (*argc > 0) {
    name = (*argv)[0];
    if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    if (name.size() > 5 && name.ends_with("_fuzz")) name.resize(name.size() - 5);
  }
  auto it = targets().find(name);
  if (it == targets().end()) {
    std::fprintf(stderr, "no fuzz target \"%s\"; call the binary as NAME_fuzz or set QDX_FUZZ_TARGET to one of:",
                 name.c_str());
    for (const auto& [n, run] : targets()) std::fprintf(stderr, " %s", n.c_str());
    std::fprintf(stderr, "\n");
    std::exit(1);
  }
  g_chosen = it->second;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qdx::fuzz::g_chosen(data, size);
}
