// A process that takes the single-instance socket in a folder, as the
// application does. Prints "primary" and then each later start's arguments
// and folder as one JSON line (up to the number given by
// SINGLE_INSTANCE_PROBE_STARTS, default 1), or "handed-over", or
// "error: ..." (status 1).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "common/json.h"
#include "shell/single_instance.h"

int main(int argc, char** argv) {
  using app_lib::shell::SecondStart;
  using app_lib::shell::SingleInstance;
  if (argc < 2) return 2;
  const std::filesystem::path dir = argv[1];
  SecondStart start;
  start.args.assign(argv, argv + argc);
  start.cwd = std::filesystem::current_path().string();
  int wanted = 1;
  if (const char* n = std::getenv("SINGLE_INSTANCE_PROBE_STARTS")) wanted = std::atoi(n);

  std::promise<void> all_seen;
  int seen = 0;
  auto acquired = SingleInstance::acquire(SingleInstance::socket_path(dir, "com.fennelstow.test"), start,
                                          [&](SecondStart second) {
                                            nlohmann::ordered_json line = nlohmann::ordered_json::object();
                                            line["args"] = second.args;
                                            line["cwd"] = second.cwd;
                                            std::printf("%s\n", app_lib::common::dump_compact(line).c_str());
                                            std::fflush(stdout);
                                            if (++seen == wanted) all_seen.set_value();
                                          });
  if (!acquired) {
    std::printf("error: %s\n", acquired.error().c_str());
    return 1;
  }
  if (acquired->first == SingleInstance::Role::handed_over) {
    std::printf("handed-over\n");
    return 0;
  }
  std::printf("primary\n");
  std::fflush(stdout);
  all_seen.get_future().wait();
  return 0;
}
