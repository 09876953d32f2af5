// What unlocking the notebook costs next to the least any keyed open must
// do: sqlite3_key plus the first statement that reads the file, on the same
// file. Both pay one SQLCipher key derivation; the ratio shows what the
// connection settings, the verification, the migration check and the
// defaults add on top.
#include <benchmark/benchmark.h>

#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <format>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "database/app_state.h"
#include "database/manager.h"
#include "database/unlock.h"
#include "runtime/runtime.h"

namespace {

using namespace app_lib::database;

constexpr std::string_view kPassphrase = "correct horse battery staple";

std::span<const std::byte> passphrase_bytes() {
  return std::as_bytes(std::span(kPassphrase.data(), kPassphrase.size()));
}

// One notebook, created (migrated, with defaults) before any measurement.
const std::filesystem::path& notebook_dir() {
  static const std::filesystem::path dir = [] {
    const std::optional<std::filesystem::path> made = bench_support::make_temp_dir("notebook-bench");
    if (!made) throw std::runtime_error("mkdtemp failed");
    const std::filesystem::path created = *made;
    LocalAppStateSlot slot;
    UnlockContext context;
    context.app_state = &slot;
    context.app_data_dir = [created]() -> std::expected<std::filesystem::path, std::string> { return created; };
    auto runtime = app_lib::runtime::Runtime::current_thread();
    if (!runtime.block_on(confidential_unlock_vault(context, std::string(kPassphrase)))) {
      throw std::runtime_error("cannot create the benchmark notebook");
    }
    slot.try_get()->db_manager.cleanup();
    return created;
  }();
  return dir;
}

std::filesystem::path notebook_path() { return notebook_dir() / kNotebookFileName; }

void BM_BareKeyAndFirstQuery(benchmark::State& state) {
  const std::string path = notebook_path().string();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_key(db, kPassphrase.data(), static_cast<int>(kPassphrase.size()));
    if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError("bare open failed");
    }
    sqlite3_close_v2(db);
  }
}

// A pool reconnect (after the idle time-out or the lifetime): key plus the
// four connection settings plus the first read.
void BM_KeyedConnection(benchmark::State& state) {
  for (auto _ : state) {
    auto connection = Connection::open_keyed(notebook_path(), passphrase_bytes());
    if (!connection || !(*connection)->execute("SELECT count(*) FROM sqlite_master")) {
      state.SkipWithError("keyed open failed");
    }
  }
}

void BM_OpenEncrypted(benchmark::State& state) {
  for (auto _ : state) {
    auto manager = DatabaseManager::open_encrypted(notebook_path(), passphrase_bytes());
    if (!manager) {
      state.SkipWithError("open_encrypted failed");
      break;
    }
    state.PauseTiming();
    manager->pool()->close();
    state.ResumeTiming();
  }
}

void BM_UnlockCommand(benchmark::State& state) {
  auto runtime = app_lib::runtime::Runtime::current_thread();
  for (auto _ : state) {
    LocalAppStateSlot slot;
    UnlockContext context;
    context.app_state = &slot;
    context.app_data_dir = []() -> std::expected<std::filesystem::path, std::string> { return notebook_dir(); };
    if (!runtime.block_on(confidential_unlock_vault(std::move(context), std::string(kPassphrase)))) {
      state.SkipWithError("unlock failed");
      break;
    }
    state.PauseTiming();
    slot.try_get()->db_manager.pool()->close();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_BareKeyAndFirstQuery)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeyedConnection)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenEncrypted)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnlockCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints every run's time as a multiple of the bare reference.
class RatioReporter : public bench_support::RunTimesReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto reference = times_.find("BM_BareKeyAndFirstQuery/real_time");
    if (reference == times_.end() || reference->second <= 0) return;
    std::printf("\nCost relative to sqlite3_key + first query on the same file:\n");
    for (const auto& [name, time] : times_) std::printf("  %-40s %6.2fx\n", name.c_str(), time / reference->second);
    // Each pays one key derivation, which dominates; the targets bound what
    // the settings, the verification and the migration check add to it.
    const struct {
      const char* run;
      const char* figure;
      const char* target;
    } figures[] = {{"BM_KeyedConnection/real_time", "keyed_connection", "<= 1.1"},
                   {"BM_OpenEncrypted/real_time", "open_encrypted", "<= 1.5"},
                   {"BM_UnlockCommand/real_time", "unlock_command", "<= 1.5"}};
    for (const auto& f : figures) {
      const auto time = times_.find(f.run);
      if (time == times_.end()) continue;
      bench_support::report_figure(std::string("notebook_unlock/") + f.figure, time->second / reference->second,
                                   "x sqlite3_key + first read", f.target,
                                   std::format("{:.1f} ms vs {:.1f} ms", time->second, reference->second));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  if (const int status = bench_support::run_benchmarks(argc, argv, reporter, [] { notebook_dir(); }); status != 0) {
    return status;
  }
  std::error_code ec;
  std::filesystem::remove_all(notebook_dir(), ec);
  return 0;
}
