// The idle application in its real window: the fennelstow binary on a
// virtual display of its own (Xvfb, so OpenGL is Mesa's software renderer,
// as on many virtual machines and remote desktops), with an empty data
// folder, so it shows the first-run page. Once the window's first page has
// loaded and ten seconds have passed, it measures each process of the
// application over a window of time: the back end, and its descendants
// (WebKit's web and network processes, and any sandbox helpers): proportional
// set size (the mean of one sample a second from /proc/PID/smaps_rollup) and
// CPU time as a share of one core. The CPU time is each thread's time on a
// CPU from /proc/PID/task/TID/schedstat (nanoseconds), summed: stat's
// utime + stime come in clock ticks (10 ms), and each process's figure is
// off by up to two of them, 0.1 % of a core over 20 s, against a target of
// 0.2 % for all processes together. Threads are read once a second, so a
// thread that ends within the window counts up to its last reading; the
// ticks figure (which counts it all) is printed beside it, and stands in
// where the kernel keeps no schedstat.
//
// Settling: the page's start-up leaves work that ends by itself, none of it
// periodic: JavaScriptCore's JIT and collector helper threads end about 14 s
// after the load; WebKit's allocator scavenger, in the web process and in
// the back end, returns the memory the start-up freed, polling every 100 ms
// while there is some, then sleeps 10 s and ends (about 21 s and 25 s after
// the load); the display-refresh thread stops with the opening animation.
// From then on the idle window wakes only for WebKit's memory-pressure
// checks (the back end's every 5 s while less than half the machine's memory
// is in use, down to every second at 85 %; the web process's every 30 s).
// The window starts 30 s after the load, once that start-up work has ended.
// There is no reference to hold these against: the figures are the costs
// themselves, with the targets the machine the product must run on leaves
// an idle window.
//   build/bench/window_idle_bench [seconds measured, default 20]
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;

constexpr double kTargetPssMiB = 300;
constexpr double kTargetCpuPercent = 0.2;
// After the first page has loaded, the start-up's own work (the page's first
// commands and opening animation, JavaScriptCore's helpers, the allocator's
// scavengers; see above) is let end before measuring: the window at rest is
// what is measured.
constexpr auto kSettle = 30s;
constexpr auto kLoadDeadline = 180s;
// The line the window logs once its first page has loaded.
constexpr std::string_view kLoadedLine = "The window's first page has loaded";
// The line that says which acceleration policy the window chose.
constexpr std::string_view kPolicyLine = "Hardware acceleration";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The message of the first log line that holds `needle`, without the
// line's time, level and target ("[time LEVEL target] message").
std::optional<std::string> log_message(const std::string& log, std::string_view needle) {
  const auto at = log.find(needle);
  if (at == std::string::npos) return std::nullopt;
  const auto start = log.rfind('\n', at);
  auto line = log.substr(start == std::string::npos ? 0 : start + 1);
  line = line.substr(0, line.find('\n'));
  if (const auto end = line.find("] "); line.starts_with('[') && end != std::string::npos) line.erase(0, end + 2);
  return line;
}

struct ProcStat {
  std::string name;
  char state = '?';
  pid_t parent = 0;
  unsigned long long cpu_ticks = 0;  // utime + stime
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  const std::string text = read_text(std::format("/proc/{}/stat", pid));
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat out;
  out.name = text.substr(open + 1, close - open - 1);
  // Fields after the name, from the third: state, ppid, ... utime is the
  // 14th field and stime the 15th.
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  if (f.size() < 13) return std::nullopt;
  out.state = f[0].empty() ? '?' : f[0][0];
  out.parent = static_cast<pid_t>(std::stol(f[1]));
  out.cpu_ticks = std::stoull(f[11]) + std::stoull(f[12]);
  return out;
}

// Proportional set size and private (unshared) memory in MiB, from
// smaps_rollup; nullopt once the process is gone. The proportional figure
// also moves with how many other processes on the machine map the same
// libraries; the private one does not.
struct Memory {
  double pss = 0;
  double own = 0;
};

std::optional<Memory> memory_of(pid_t pid) {
  std::ifstream rollup(std::format("/proc/{}/smaps_rollup", pid));
  Memory out;
  bool found = false;
  for (std::string line; std::getline(rollup, line);) {
    const auto value = [&] { return std::strtod(line.c_str() + line.find(':') + 1, nullptr) / 1024.0; };
    if (line.starts_with("Pss:")) {
      out.pss = value();
      found = true;
    }
    if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:")) out.own += value();
  }
  if (!found) return std::nullopt;
  return out;
}

// Whether the process runs (it is neither gone nor a zombie).
bool running(pid_t pid) {
  const auto stat = proc_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

// `root` and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (auto stat = proc_stat(pid)) children[stat->parent].push_back(pid);
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (pid_t child : children[tree[i]]) tree.push_back(child);
  }
  return tree;
}

// The role a process plays, from its command name (15 characters at most).
std::string role_of(pid_t pid, pid_t back_end, const std::string& name) {
  if (pid == back_end) return "back end";
  if (name.starts_with("WebKitWebProces")) return "web process";
  if (name.starts_with("WebKitNetworkPr")) return "network process";
  return "other (" + name + ")";
}

// Time on a CPU of each thread of a process, in nanoseconds (schedstat:
// finer than the ticks of stat, which round a thread's little idle work
// away), by thread id, with the thread's name.
struct ThreadTime {
  std::string name;
  unsigned long long ns = 0;
};

std::map<pid_t, ThreadTime> thread_times(pid_t pid) {
  std::map<pid_t, ThreadTime> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(std::format("/proc/{}/task", pid), ec)) {
    const std::string tid = entry.path().filename().string();
    if (tid.empty() || tid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string name = read_text(entry.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    const std::string schedstat = read_text(entry.path() / "schedstat");
    if (schedstat.empty()) continue;
    out[static_cast<pid_t>(std::stol(tid))] = {name, std::strtoull(schedstat.c_str(), nullptr, 10)};
  }
  return out;
}

struct Measured {
  std::string role;
  std::vector<Memory> memory;
  unsigned long long ticks_before = 0;
  unsigned long long ticks_after = 0;
  bool lasted = true;
  std::map<pid_t, ThreadTime> threads_before;
  // Each thread's last reading: threads that end within the window keep
  // the one before they ended.
  std::map<pid_t, ThreadTime> threads_last;
  std::set<pid_t> thread_ended;
};

// Takes a new reading of a process's threads into `m`; a thread no longer
// listed has ended.
void read_threads(Measured& m, pid_t pid) {
  auto now = thread_times(pid);
  for (auto& [tid, last] : m.threads_last) {
    if (!now.contains(tid)) m.thread_ended.insert(tid);
  }
  for (auto& [tid, time] : now) m.threads_last[tid] = std::move(time);
}

// The display Xvfb picked for itself (it writes the number to -displayfd),
// e.g. ":3".
std::optional<std::string> display_of(fennelstow_test::ChildProcess& xvfb) {
  auto line = xvfb.read_line(60s);
  if (!line || line->empty()) return std::nullopt;
  return ":" + *line;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  if (!(seconds >= 1)) {
    std::fputs("usage: window_idle_bench [seconds measured, at least 1]\n", stderr);
    return 2;
  }
  const auto dir = bench_support::make_temp_dir("window-idle-bench");
  if (!dir) {
    std::fputs("cannot make a scratch folder\n", stderr);
    return 1;
  }
  const auto home = *dir / "home";
  const auto runtime_dir = *dir / "run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(runtime_dir);
  std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
  // The terminal shows warnings and errors only; the log file has every line.
  const auto terminal = *dir / "terminal.log";
  const auto app_log = home / ".local/state/com.fennelstow.app/fennelstow.log";

  int status = 1;
  {
    fennelstow_test::ChildProcess xvfb(
        {XVFB_PATH, "-displayfd", "1", "-screen", "0", "1440x960x24", "-nolisten", "tcp"},
        {.stderr_to = fennelstow_test::Stderr::discard()});
    const auto display = display_of(xvfb);
    if (!display) {
      std::fputs("Xvfb gave no display\n", stderr);
      std::filesystem::remove_all(*dir);
      return 1;
    }
    // A home of its own, and nothing of the person's desktop session: no
    // session bus, no Wayland display, a runtime folder of its own (so no
    // running instance of the application is found).
    fennelstow_test::ChildOptions options{
        .stderr_to = fennelstow_test::Stderr::to_file(terminal),
        .cwd = *dir,
        .env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / ".local/share").string(),
                "XDG_CONFIG_HOME=" + (home / ".config").string(), "XDG_CACHE_HOME=" + (home / ".cache").string(),
                "XDG_RUNTIME_DIR=" + runtime_dir.string(), "DISPLAY=" + *display, "NO_AT_BRIDGE=1"},
        .unset_env = {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER", "XDG_STATE_HOME"},
    };
    fennelstow_test::ChildProcess app({FENNELSTOW_PATH}, options);
    const pid_t back_end = app.pid();

    const auto started = bench_support::Clock::now();
    bool loaded = false;
    while (bench_support::Clock::now() - started < kLoadDeadline) {
      if (read_text(app_log).find(kLoadedLine) != std::string::npos) {
        loaded = true;
        break;
      }
      if (!running(back_end)) break;
      std::this_thread::sleep_for(100ms);
    }
    const double load_seconds = bench_support::seconds_since(started);
    if (!loaded) {
      std::fprintf(stderr, "the window's first page did not load; the application's log:\n%s\n%s\n",
                   read_text(terminal).c_str(), read_text(app_log).c_str());
    } else {
      std::printf("first page loaded after %.1f s; settling %lld s, then measuring %.0f s\n", load_seconds,
                  static_cast<long long>(kSettle.count()), seconds);
      std::fflush(stdout);
      std::this_thread::sleep_for(kSettle);

      std::map<pid_t, Measured> measured;
      for (pid_t pid : process_tree(back_end)) {
        if (auto stat = proc_stat(pid)) {
          auto threads = thread_times(pid);
          measured[pid] = {role_of(pid, back_end, stat->name), {}, stat->cpu_ticks, 0, true, threads, threads, {}};
        }
      }
      const auto window_start = bench_support::Clock::now();
      const auto window_end = window_start + std::chrono::duration_cast<bench_support::Clock::duration>(
                                                 std::chrono::duration<double>(seconds));
      for (auto next = window_start; next < window_end; next += 1s) {
        std::this_thread::sleep_until(next);
        for (auto& [pid, m] : measured) {
          if (auto memory = memory_of(pid)) m.memory.push_back(*memory);
          read_threads(m, pid);
        }
      }
      std::this_thread::sleep_until(window_end);
      std::vector<std::pair<unsigned long long, std::string>> busy;
      std::map<pid_t, unsigned long long> spent_ns;
      int ended_threads = 0;
      for (auto& [pid, m] : measured) {
        if (auto stat = proc_stat(pid)) {
          m.ticks_after = stat->cpu_ticks;
          read_threads(m, pid);
          // Which threads were busy, for a person looking for the cause.
          for (const auto& [tid, last] : m.threads_last) {
            const auto before = m.threads_before.find(tid);
            const auto spent = last.ns - (before != m.threads_before.end() ? before->second.ns : 0);
            spent_ns[pid] += spent;
            const bool ended = m.thread_ended.contains(tid);
            ended_threads += ended ? 1 : 0;
            if (spent > 0) busy.emplace_back(spent, std::format("{}/{}{}", m.role, last.name, ended ? " (ended)" : ""));
          }
        } else {
          m.lasted = false;
        }
      }
      const double wall = bench_support::seconds_since(window_start);
      std::ranges::sort(busy, std::greater{});
      std::printf("busiest threads (ms on a CPU):");
      for (std::size_t i = 0; i < busy.size() && i < 8; ++i) {
        std::printf(" %s %.1f;", busy[i].second.c_str(), static_cast<double>(busy[i].first) / 1e6);
      }
      std::printf("\n");
      if (ended_threads > 0) {
        std::printf("%d threads ended within the window; each counts up to its last reading\n", ended_threads);
      }
      const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));

      // One line per role (several sandbox helpers add up under "other").
      struct Sum {
        double pss = 0;
        double own = 0;
        double cpu = 0;
        double ticks_cpu = 0;
        int processes = 0;
      };
      std::map<std::string, Sum> by_role;
      Sum total;
      bool complete = true;
      for (const auto& [pid, m] : measured) {
        if (!m.lasted || m.memory.empty()) {
          std::printf("process %d (%s) ended during the measurement\n", pid, m.role.c_str());
          complete = false;
          continue;
        }
        Memory mean;
        for (const auto& v : m.memory) {
          mean.pss += v.pss / static_cast<double>(m.memory.size());
          mean.own += v.own / static_cast<double>(m.memory.size());
        }
        const double ticks_cpu = 100.0 * static_cast<double>(m.ticks_after - m.ticks_before) / tick / wall;
        // A kernel without schedstat leaves only the ticks.
        const double cpu =
            m.threads_before.empty() ? ticks_cpu : 100.0 * static_cast<double>(spent_ns[pid]) / 1e9 / wall;
        std::printf("  %-24s pid %-7d PSS %7.1f MiB (private %6.1f)  CPU %6.3f %% (in ticks %5.2f %%)\n",
                    m.role.c_str(), pid, mean.pss, mean.own, cpu, ticks_cpu);
        auto& sum = by_role[m.role.starts_with("other") ? "other" : m.role];
        sum.pss += mean.pss;
        sum.own += mean.own;
        sum.cpu += cpu;
        sum.ticks_cpu += ticks_cpu;
        ++sum.processes;
        total.pss += mean.pss;
        total.own += mean.own;
        total.cpu += cpu;
        total.ticks_cpu += ticks_cpu;
        ++total.processes;
      }
      const std::string log = read_text(app_log);
      const std::string policy = log_message(log, kPolicyLine).value_or("no acceleration policy logged");
      const char* forced = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
      std::string detail;
      for (const auto& [role, sum] : by_role) {
        detail += std::format("{}{} {:.1f} MiB {:.3f} %", detail.empty() ? "" : ", ", role, sum.pss, sum.cpu);
      }
      detail += std::format("; CPU in clock ticks {:.2f} %; private memory {:.1f} MiB; {} processes over {:.1f} s; {}",
                            total.ticks_cpu, total.own, total.processes, wall, policy);
      if (forced != nullptr) detail += std::format("; WEBKIT_DISABLE_COMPOSITING_MODE={}", forced);
      std::printf("  %-24s %-11s PSS %7.1f MiB (private %6.1f)  CPU %6.3f %% (in ticks %5.2f %%)\n%s\n", "total", "",
                  total.pss, total.own, total.cpu, total.ticks_cpu, policy.c_str());

      const double nan = std::nan("");
      bench_support::report_figure("window_idle/total_pss", complete ? total.pss : nan, "MiB",
                                   std::format("<= {}", kTargetPssMiB), detail);
      bench_support::report_figure("window_idle/total_cpu", complete ? total.cpu : nan, "% of a core",
                                   std::format("<= {}", kTargetCpuPercent), detail);
      for (const auto& [role, name] : {std::pair{"back end", "backend"}, std::pair{"web process", "web"},
                                       std::pair{"network process", "network"}}) {
        const auto found = by_role.find(role);
        const Sum sum = found != by_role.end() ? found->second : Sum{nan, nan, nan, nan, 0};
        bench_support::report_figure(std::format("window_idle/{}_pss", name), sum.pss, "MiB", "");
        bench_support::report_figure(std::format("window_idle/{}_cpu", name), sum.cpu, "% of a core", "");
      }
      status = complete ? 0 : 1;
    }
    // Ended as a session's end would end it; the application's own
    // processes that outlive it (by name, as they were) are killed.
    std::vector<std::pair<pid_t, std::string>> tree;
    for (pid_t pid : process_tree(back_end)) {
      if (auto stat = proc_stat(pid); stat && pid != back_end) tree.emplace_back(pid, stat->name);
    }
    ::kill(back_end, SIGTERM);
    for (int i = 0; i < 100 && running(back_end); ++i) std::this_thread::sleep_for(100ms);
    if (running(back_end)) ::kill(back_end, SIGKILL);
    app.wait();
    for (const auto& [pid, name] : tree) {
      if (auto stat = proc_stat(pid); stat && stat->name == name) ::kill(pid, SIGKILL);
    }
  }
  std::filesystem::remove_all(*dir);
  return status;
}
