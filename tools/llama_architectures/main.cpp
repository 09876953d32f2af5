// Writes, to the file named by its argument, the C++ table of the model
// architectures the installed libllama knows (the names its loader accepts
// in "general.architecture"), sorted, as the definition of
// app_lib::common::llama_architectures().
//
// libllama's public header lists no architectures, so the table comes from
// the library's own name table through its exported lookup functions: the
// list is always the installed library's, and a libllama that stops
// exporting them fails this build rather than leaving a stale list.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

// libllama's internal names (llama-arch.h, not installed). Only the names
// matter to the linker; the enumeration's values are libllama's.
enum llm_arch : int {};
const char* llm_arch_name(llm_arch arch);
llm_arch llm_arch_from_string(const std::string& name);

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.cpp\n", argv[0]);
    return 2;
  }
  // Names the loader maps to no architecture of its own.
  const llm_arch unknown = llm_arch_from_string(std::string());
  // "clip" is in the table for projector files; the loader refuses one as
  // the model itself.
  const std::set<std::string> refused = {"clip"};
  std::set<std::string> names;
  // The enumeration has a few hundred values at most; the range leaves room.
  for (int value = 0; value < 4096; ++value) {
    const auto arch = static_cast<llm_arch>(value);
    if (arch == unknown) continue;
    const std::string name = llm_arch_name(arch);
    // A value with no name, or a name that does not lead back to it, is not
    // an architecture the loader can pick.
    if (llm_arch_from_string(name) != arch) continue;
    if (!refused.contains(name)) names.insert(name);
  }
  if (names.size() < 10 || !names.contains("llama")) {
    std::fprintf(stderr, "libllama lists %zu architectures, not a plausible table\n", names.size());
    return 1;
  }
  for (const auto& name : names) {
    if (!std::ranges::all_of(name, [](char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\\'; })) {
      std::fprintf(stderr, "architecture name '%s' cannot be written as a plain literal\n", name.c_str());
      return 1;
    }
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fputs("// Written by tools/llama_architectures from the installed libllama.\n"
             "#include \"common/llama_architectures.h\"\n\n"
             "namespace app_lib::common {\n\n"
             "namespace {\n"
             "constexpr std::string_view kNames[] = {\n",
             out);
  for (const auto& name : names) std::fprintf(out, "    \"%s\",\n", name.c_str());
  std::fputs("};\n"
             "}  // namespace\n\n"
             "std::span<const std::string_view> llama_architectures() noexcept { return kNames; }\n\n"
             "}  // namespace app_lib::common\n",
             out);
  if (std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
