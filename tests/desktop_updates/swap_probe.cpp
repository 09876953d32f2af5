// Installs an update package into an install folder, as the updater does,
// in a process of its own so that a test can kill it part-way:
//   update_swap_probe ARCHIVE INSTALL_ROOT [pause]
// With "pause" it prints "swap" and stops right before the folder swap.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "updates/package.h"

namespace {
void pause_before_swap() {
  std::puts("swap");
  std::fflush(stdout);
  for (;;) ::pause();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  app_lib::updates::package::InstallOptions options;
  if (argc > 3 && std::string(argv[3]) == "pause") options.before_swap = pause_before_swap;
  auto done = app_lib::updates::package::install(bytes, argv[2], options);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    return 1;
  }
  std::puts("installed");
  return 0;
}
