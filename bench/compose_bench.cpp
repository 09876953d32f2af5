// What reading a compose file costs: an ordinary file of 100 services
// through our bounded reader against yaml-cpp's own load of the same text,
// and the time to refuse a nested-alias bomb of a few hundred bytes.
// Run: build/bench/compose_bench
#include <yaml-cpp/yaml.h>

#include <format>
#include <string>
#include <vector>

#include "bench_support.h"
#include "summary/nearai/evidence/compose_yaml.h"

namespace {

using bench_support::Clock;
namespace ev = app_lib::summary::nearai::evidence;

// Every service merges the same anchored mapping through "<<", so this legitimate text holds 100
// alias references, more than the 90 in the bomb below; what differs is that none of them nest.
// The index keeps service names and host ports distinct, e.g. svc0 publishes 9000 and svc99
// publishes 9099.
std::string ordinary_file() {
  std::string text = "x-common: &common\n  restart: always\n  logging: {driver: json-file}\n  environment:\n"
                     "    HF_HOME: /data\n    MODE: serve\nservices:\n";
  for (int i = 0; i < 100; ++i) {
    text += std::format(
        "  svc{}:\n    <<: *common\n    image: registry/app{}@sha256:{}\n"
        "    command: [\"vllm\", \"serve\", \"org/model-{}\", \"--port\", \"{}\"]\n"
        "    ports: [\"{}:8000\"]\n    volumes: [\"/data/{}:/data\"]\n",
        i, i, std::string(64, 'a'), i, 8000 + i, 9000 + i, i);
  }
  return text;
}

// Each level is a list of ten aliases to the level before, so the text grows by one short line
// while the expanded size grows tenfold: l0 holds 10 scalars, l1 stands for 100 and l9 for 10^10.
std::string alias_bomb() {
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level < 10; ++level) {
    text += std::format("l{}: &l{} [", level, level);
    for (int i = 0; i < 10; ++i) text += std::format("{}*l{}", i == 0 ? "" : ",", level - 1);
    text += "]\n";
  }
  return text;
}

// `runs` must be at least 1, since the median indexes into the collected times; an odd count gives
// a true middle value.
template <class Work>
double median_seconds(int runs, Work&& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(bench_support::seconds_since(start));
  }
  return bench_support::median(times);
}

}  // namespace

int main() {
  const std::string text = ordinary_file();
  // Checked before timing because the timed calls discard their result, and a quick refusal would
  // otherwise count as a fast read.
  if (!ev::parse_compose(text, "bench")) {
    std::puts(ev::parse_compose(text, "bench").error().c_str());
    return 1;
  }
  const double ours = median_seconds(21, [&] { (void)ev::parse_compose(text, "bench"); });
  const double reference = median_seconds(21, [&] { (void)YAML::Load(text); });
  bench_support::report_figure("compose/read", ours / reference, "x yaml-cpp load", "<= 3",
                               std::format("{} bytes: {:.2f} ms vs {:.2f} ms", text.size(), ours * 1e3,
                                           reference * 1e3));

  const std::string bomb = alias_bomb();
  // Here a successful parse is the failure: the time below only means something if the text is
  // refused.
  if (ev::parse_compose(bomb, "bench")) {
    std::puts("the alias bomb was read");
    return 1;
  }
  const double refusal = median_seconds(5, [&] { (void)ev::parse_compose(bomb, "bench"); });
  bench_support::report_figure("compose/alias_bomb", refusal, "s", "<= 0.5",
                               std::format("{} bytes with 90 alias references refused", bomb.size()));
  return 0;
}
