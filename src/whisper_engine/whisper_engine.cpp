/*
 * Finds Whisper model files on disk, loads one of them into whisper.cpp and turns audio samples
 * into cleaned text. discover_models fills the shared table of models, load_model accepts a name
 * from that table and publishes a context, and both transcription methods go through decode, which
 * uses that context. Separate mutexes guard the table, the context, the current model's name and
 * the statistics, and where locks nest, their order matters. Decodes share the context lock and
 * can overlap, while replacing or unloading the model needs it exclusively.
 */
#include "whisper_engine/whisper_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <format>
#include <utility>

#include <ggml-backend.h>
#include <ggml.h>
#include <whisper.h>

#include "common/capped_text.h"
#include "common/debug_text.h"
#include "common/model_header.h"
#include "common/log.h"
#include "database/repositories/unicode_text.h"
#include "utils.h"
#include "whisper_engine/engine_shared.h"
#include "whisper_engine/model_file.h"

namespace app_lib::whisper_engine {

namespace {

namespace hw = audio::hardware_detector;
namespace text = database::repositories::text;

constexpr std::string_view kWhisperCppTarget = "app_lib::whisper_engine::whisper_cpp";
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr int kSampleRate = 16000;

// The last number of each row is nine tenths of the second, rounded down: 74 gives 66. Row order
// is also the order in which discover_models returns its results.
constexpr CatalogueEntry kCatalogue[] = {
    {"tiny", 74, "Decent", "Very Fast", "Fastest processing, good for real-time use", 66},
    {"base", 142, "Good", "Fast", "Good balance of speed and accuracy", 127},
    {"small", 466, "Good", "Medium", "Better accuracy, moderate speed", 419},
    {"medium", 1463, "High", "Slow", "High accuracy for professional use", 1316},
    {"large-v3-turbo", 1549, "High", "Medium", "Best accuracy with improved speed", 1394},
    {"large-v3", 2951, "High", "Slow", "Most Accurate, latest large model", 2655},
    {"tiny-q5_1", 31, "Decent", "Very Fast", "Quantized tiny model, ~50% faster processing", 27},
    {"base-q5_1", 57, "Good", "Fast", "Quantized base model, good speed/accuracy balance", 51},
    {"small-q5_1", 181, "Good", "Fast", "Quantized small model, faster than f16 version", 162},
    {"medium-q5_0", 514, "High", "Medium", "Quantized medium model, professional quality", 462},
    {"large-v3-turbo-q5_0", 547, "High", "Medium", "Quantized large model, best balance", 492},
    {"large-v3-q5_0", 1031, "High", "Slow", "Quantized large model, high accuracy", 927},
};

// The last error line whisper.cpp logged on this thread (a failed load
// says why only through its log).
thread_local std::string t_last_whisper_error;

// Runs as a C callback for the whole process, so the error text is kept per thread: load_model
// clears it before a load and reads it afterwards on the same thread. A later error line replaces
// an earlier one.
void whisper_log(ggml_log_level level, const char* message, void*) {
  if (message == nullptr) return;
  std::string_view line(message);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  // Only problems are kept: whisper.cpp's chattier levels may quote
  // decoded text, which never goes to the log.
  if (level == GGML_LOG_LEVEL_ERROR) {
    t_last_whisper_error.assign(line);
    common::log::warn(kWhisperCppTarget, "{}", line);
  } else if (level == GGML_LOG_LEVEL_WARN) {
    common::log::warn(kWhisperCppTarget, "{}", line);
  }
}


// A relative XDG_DATA_HOME is ignored, as the XDG base directory rules require, and HOME is used
// instead. Empty variables count as unset; with neither usable the result is empty and engine
// creation fails.
std::optional<std::filesystem::path> fallback_models_dir() {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  std::optional<std::filesystem::path> base;
  if (auto xdg = env("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    base = std::filesystem::path(*xdg);
  } else if (auto home = env("HOME")) {
    base = std::filesystem::path(*home) / ".local" / "share";
  }
  if (!base) return std::nullopt;
  return *base / "Fennelstow" / "models";
}

// Used for log lines only; the length threshold in transcribe_audio counts bytes.
std::size_t character_count(std::string_view s) { return text::characters(s).size(); }

// Bytes still missing from an incomplete UTF-8 sequence at the end of `s`
// (0 when it ends on a character boundary or with an ill-formed byte).
std::size_t missing_tail_bytes(std::string_view s) {
  // Walks back over at most three continuation bytes to the lead byte, then compares the length it
  // announces with the bytes present. A tail of E2 82 finds E2 at back = 2, needs 3 and so returns
  // 1; a tail of C3 A9 is whole and returns 0.
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto byte = static_cast<unsigned char>(s[n - back]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation: look further back
    std::size_t need = 0;
    if ((byte & 0xE0) == 0xC0) need = 2;
    else if ((byte & 0xF0) == 0xE0) need = 3;
    else if ((byte & 0xF8) == 0xF0) need = 4;
    return need > back ? need - back : 0;
  }
  return 0;
}

// Stops at three, the most continuation bytes one UTF-8 character can have.
std::size_t leading_continuations(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && i < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

// Gives whisper.cpp a plain function to call; data must point to an AbortCheck that lives as long
// as the decode. A null pointer or an empty check means carry on.
bool abort_trampoline(void* data) {
  const auto* check = static_cast<const AbortCheck*>(data);
  return check != nullptr && *check && (*check)();
}

}  // namespace

// Segment texts as whisper.cpp gives them may cut a character in two at a
// segment boundary: the next segment's continuation bytes move back to
// complete it, every segment then becomes valid UTF-8 on its
// own, and blank ones are skipped.
std::string join_segment_texts(std::vector<std::string> segments) {
  // Goes front to back, so each segment has already given away its leading bytes before its own
  // tail is examined. Example: "caf" C3 followed by A9 " ok" becomes "café" and " ok", joined as
  // "café ok".
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const std::size_t missing = missing_tail_bytes(segments[i]);
    const std::size_t available = leading_continuations(segments[i + 1]);
    // Bytes move only if they complete the character. Otherwise both segments stay as they are,
    // and lossy_utf8 puts replacement characters in place of the broken pieces.
    if (missing == 0 || available < missing) continue;
    // The character finishes the word it began.
    segments[i].append(segments[i + 1], 0, missing);
    segments[i + 1].erase(0, missing);
  }
  std::string joined;
  for (const auto& raw : segments) {
    // Repair comes after the bytes have moved; done earlier, it would destroy both halves of a
    // split character.
    const std::string valid = lossy_utf8(raw);
    const std::string_view fragment = text::trim(valid);
    if (fragment.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += fragment;
  }
  return std::string(text::trim(joined));
}

// --- Catalogue and statuses ---------------------------------------------------------

std::string CatalogueEntry::file_name() const { return "ggml-" + std::string(name) + ".bin"; }

// The table has static storage, so this span and the pointers from find_catalogue_entry stay valid
// for the life of the program.
std::span<const CatalogueEntry> catalogue() { return kCatalogue; }

// Matches the exact name, including case, and returns null for an unknown one.
const CatalogueEntry* find_catalogue_entry(std::string_view name) {
  for (const auto& entry : kCatalogue) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// States without data become a bare string, the others an object with a single key, such as
// {"Downloading": {"progress": 40}}. Readers of this JSON must accept both shapes.
nlohmann::ordered_json ModelStatus::to_json() const {
  using nlohmann::ordered_json;
  switch (kind) {
    case Kind::Available: return "Available";
    case Kind::Missing: return "Missing";
    case Kind::Downloading: return ordered_json{{"Downloading", ordered_json{{"progress", progress}}}};
    case Kind::Error: return ordered_json{{"Error", error}};
    case Kind::Corrupted:
      return ordered_json{
          {"Corrupted", ordered_json{{"file_size", file_size}, {"expected_min_size", expected_min_size}}}};
  }
  return "Missing";
}

// Text form of the same states. Doubled braces in the format strings print as single ones, giving
// for example "Downloading { progress: 40 }".
std::string ModelStatus::debug() const {
  switch (kind) {
    case Kind::Available: return "Available";
    case Kind::Missing: return "Missing";
    case Kind::Downloading: return std::format("Downloading {{ progress: {} }}", progress);
    case Kind::Error: return "Error(" + common::debug_text(error) + ")";
    case Kind::Corrupted:
      return std::format("Corrupted {{ file_size: {}, expected_min_size: {} }}", file_size, expected_min_size);
  }
  return "Missing";
}

// A Linux path may hold bytes that aren't UTF-8, and nlohmann::json throws by default when it
// dumps such a string, so the path is repaired first. The text may then differ from the real path
// and shouldn't be used to open the file.
nlohmann::ordered_json ModelInfo::to_json() const {
  return nlohmann::ordered_json{
      {"name", name},
      {"path", lossy_utf8(path.native())},
      {"size_mb", size_mb},
      {"accuracy", accuracy},
      {"speed", speed},
      {"status", status.to_json()},
      {"description", description},
  };
}

// Combines a catalogue row with a status the caller has already worked out; the disk isn't touched
// here.
ModelInfo make_model_info(const CatalogueEntry& entry, const std::filesystem::path& models_dir, ModelStatus status) {
  return ModelInfo{std::string(entry.name),       models_dir / entry.file_name(), entry.size_mb,
                   std::string(entry.accuracy),   std::string(entry.speed),       std::move(status),
                   std::string(entry.description)};
}

DownloadError download_cancelled() { return DownloadError{true, std::string(kDownloadCancelledText)}; }

std::string_view to_string(CancelDownloadOutcome outcome) {
  return outcome == CancelDownloadOutcome::Cancelled ? "cancelled" : "pending";
}

// Copies valid UTF-8 unchanged and puts U+FFFD in place of each ill-formed piece, so the result is
// always valid and may be longer than the input.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char b = at(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t need = 0;
    // Limits for the second byte only. The narrower ones below reject overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) need = 2;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) need = 2;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    // A stray continuation byte, C0, C1 or anything from F5 up can't start a character, so that
    // one byte is replaced.
    if (need == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The maximal subpart: as many bytes as still form a valid prefix.
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < n) {
      const unsigned char c = at(j);
      const unsigned char min = got == 0 ? lo : 0x80;
      const unsigned char max = got == 0 ? hi : 0xBF;
      if (c < min || c > max) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    // Continues at the first byte that didn't fit, so that byte is examined again as a possible
    // start. E2 82 41 gives one replacement and then "A"; ED A0 80 gives three replacements, as A0
    // is refused after ED.
    i = j;
  }
  return out;
}

// The score rests on segment length in bytes alone, not on probabilities from the model. Each
// segment gives 0.1 to 1.0: lengths 50 and 200 give 0.6 and 1.0, a mean of 0.8. No segments give
// 0.
float segment_confidence(std::span<const std::string> segments) {
  if (segments.empty()) return 0.0f;
  float sum = 0.0f;
  for (const auto& s : segments) sum += std::min(static_cast<float>(s.size()) / 100.0f, 0.9f) + 0.1f;
  return sum / static_cast<float>(segments.size());
}

// Goes from cheap tests to the costlier one: existence, size, then opening and checking the file.
// An error while asking for the file or its size is reported as missing.
ModelStatus status_on_disk(const CatalogueEntry& entry, const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return ModelStatus::missing();
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return ModelStatus::missing();
  const std::uint64_t whole_mib = size / kMiB;
  const std::string file = entry.file_name();
  // Sizes are compared in whole MiB, rounded down. For an entry with a minimum of 66, a file of
  // 65.9 MiB counts as 65 and is refused.
  if (size < 2 * kMiB || whole_mib < entry.min_mb) {
    // Less than 1 MiB counts as not downloaded rather than corrupted, so a 300 KiB remnant is
    // missing while a 1.5 MiB one is corrupted.
    if (whole_mib == 0) return ModelStatus::missing();
    common::log::warn(kEngineTarget, "Model file {} exists but is corrupted ({} MB, expected ~{} MB)", file,
                      whole_mib, entry.size_mb);
    return ModelStatus::corrupted(size, entry.min_bytes());
  }
  if (auto valid = WhisperEngine::validate_model_file(path); !valid) {
    common::log::warn(kEngineTarget, "Model file {} has correct size but appears corrupted (failed validation)", file);
    return ModelStatus::corrupted(size, entry.min_bytes());
  }
  return ModelStatus::available();
}

// --- Process set-up -----------------------------------------------------------------

void prepare_process() {
  static std::once_flag once;
  // Runs once per process however many engines are created. Other threads arriving meanwhile wait
  // until it has finished, so none goes on before the back ends are loaded.
  std::call_once(once, [] {
    ::setenv("GGML_METAL_LOG_LEVEL", "1", 1);
    ::setenv("WHISPER_LOG_LEVEL", "1", 1);
    whisper_log_set(whisper_log, nullptr);
    ggml_backend_load_all();
  });
}

// --- Decoding parameters ---------------------------------------------------------------

whisper_full_params decoding_params(unsigned beam_size, float temperature, const std::optional<std::string>& language) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  p.beam_search.beam_size = static_cast<int>(beam_size);
  p.beam_search.patience = 1.0f;
  // whisper.cpp defaults to English: automatic detection must be asked for.
  const bool automatic = !language || *language == "auto" || *language == "auto-translate";
  // p.language only points at the characters, so the caller's string must stay alive and unchanged
  // until the decode ends. "auto-translate" isn't a language code: it becomes "auto" here plus the
  // translate flag below.
  p.language = automatic ? "auto" : language->c_str();
  // In whisper.cpp this flag means detect the language and then stop without transcribing; the
  // "auto" language already brings detection followed by text.
  p.detect_language = false;
  p.translate = language && *language == "auto-translate";
  p.no_timestamps = true;
  p.single_segment = false;
  p.token_timestamps = true;
  // The print switches stay off because whisper.cpp would otherwise write progress and decoded
  // text to standard output.
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.max_len = 200;
  p.suppress_blank = true;
  p.suppress_nst = true;
  p.temperature = temperature;
  p.max_initial_ts = 1.0f;
  // These thresholds decide when whisper.cpp treats a decoded passage as failed and tries again at
  // a higher temperature, so p.temperature is only the starting value.
  p.entropy_thold = 2.4f;
  p.logprob_thold = -1.0f;
  p.no_speech_thold = 0.55f;
  return p;
}

// --- Engine ------------------------------------------------------------------------------

WhisperEngine::WhisperEngine(std::unique_ptr<Shared> shared) : s_(std::move(shared)) {}
// The special members are defaulted here because Shared is a complete type at this point, which
// destroying it requires. After a move s_ is null, so the old engine may only be destroyed or
// assigned to.
WhisperEngine::WhisperEngine(WhisperEngine&&) noexcept = default;
WhisperEngine& WhisperEngine::operator=(WhisperEngine&&) noexcept = default;
WhisperEngine::~WhisperEngine() = default;

std::expected<WhisperEngine, std::string> WhisperEngine::new_with_models_dir(
    std::optional<std::filesystem::path> models_dir, EngineOptions options) {
  // Comes first so that logging and the back ends are in place before the engine can load
  // anything.
  prepare_process();
  std::filesystem::path dir;
  // A given directory is taken as it is, neither created nor checked. If it doesn't exist,
  // discover_models reports the models as missing instead of failing.
  if (models_dir) {
    dir = std::move(*models_dir);
  } else {
    common::log::warn(kEngineTarget, "WhisperEngine: No models directory provided, using fallback path");
    auto fallback = fallback_models_dir();
    if (!fallback) return std::unexpected(std::string("Could not find system data directory"));
    dir = std::move(*fallback);
  }
  common::log::info(kEngineTarget, "WhisperEngine using models directory: {}", dir.string());

  auto shared = std::make_unique<Shared>();
  shared->models_dir = std::move(dir);
  shared->profile = options.hardware ? *options.hardware : hw::HardwareProfile::detect();
  // An explicit option wins; otherwise the kind of process decides. load_model uses the result to
  // turn off GPU use and flash attention.
  shared->cpu_only = options.cpu_only ? *options.cpu_only : is_protected_speech_worker();
  // The default clock is monotonic, so changes to the system time don't disturb it. It has to be
  // filled in before options is moved into shared on the next line.
  if (!options.clock) options.clock = [] { return std::chrono::steady_clock::now(); };
  shared->options = std::move(options);
  common::log::info(kEngineTarget, "Whisper decoding runs on the ggml CPU back end{}",
                    shared->cpu_only ? " (protected worker)" : "");
  return WhisperEngine(std::move(shared));
}

const std::filesystem::path& WhisperEngine::models_dir() const noexcept { return s_->models_dir; }

// Rebuilds the whole table from disk. The file checks run first without locks, since opening every
// model takes time; only the merge with running downloads is done under both mutexes.
std::vector<ModelInfo> WhisperEngine::discover_models() {
  std::vector<ModelInfo> found;
  for (const auto& entry : kCatalogue) {
    const auto path = s_->models_dir / entry.file_name();
    found.push_back(make_model_info(entry, s_->models_dir, status_on_disk(entry, path)));
  }
  // Order matters: the download lock is taken before the catalogue lock. Code that needs both must
  // do the same, or two threads could deadlock.
  std::lock_guard downloads(s_->downloads_mutex);
  std::unique_lock models(s_->catalogue_mutex);
  for (auto& info : found) {
    // A running download overrides what the disk shows, because its file may look missing or
    // corrupted until it is complete.
    if (!s_->active_downloads.contains(info.name)) continue;
    std::uint8_t progress = 0;
    // The last known progress is carried over from the old table before it is cleared. If the old
    // entry wasn't marked as downloading, progress starts again at 0.
    if (auto it = s_->available_models.find(info.name);
        it != s_->available_models.end() && it->second.status.kind == ModelStatus::Kind::Downloading) {
      progress = it->second.status.progress;
    }
    info.status = ModelStatus::downloading(progress);
  }
  s_->available_models.clear();
  for (const auto& info : found) s_->available_models.emplace(info.name, info);
  return found;
}

// Keeps only the verdict. load_model calls open_checked_model itself, because it goes on to read
// from the file that was opened.
std::expected<void, std::string> WhisperEngine::validate_model_file(const std::filesystem::path& path) {
  auto file = open_checked_model(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return {};
}

// Makes the named model the current one. A failure up to the file check leaves the model already
// in use untouched; a failure after the unload leaves none loaded.
std::expected<void, std::string> WhisperEngine::load_model(std::string_view name) {
  // Loads are serialised: two at once would build two contexts.
  std::lock_guard serial(s_->load_mutex);
  // Held shared until the function returns, because info below is a reference into the table. A
  // discover_models call that wants to rebuild the table waits for the load to end.
  std::shared_lock models(s_->catalogue_mutex);
  auto it = s_->available_models.find(name);
  // An unknown name can be any text from the caller, so it goes through Capped. Once found, the
  // name equals a key of the table and is printed as it is.
  if (it == s_->available_models.end()) return std::unexpected(std::format("Model {} not found", common::Capped{name}));
  const ModelInfo& info = it->second;
  switch (info.status.kind) {
    case ModelStatus::Kind::Missing: return std::unexpected(std::format("Model {} is not downloaded", name));
    case ModelStatus::Kind::Downloading: return std::unexpected(std::format("Model {} is currently downloading", name));
    case ModelStatus::Kind::Error: return std::unexpected(std::format("Model {} has error: {}", name, info.status.error));
    case ModelStatus::Kind::Corrupted:
      return std::unexpected(std::format("Model {} is corrupted and cannot be loaded", name));
    case ModelStatus::Kind::Available: break;
  }

  std::optional<std::string> previous;
  {
    // The lock lives only in this block: unload_model below takes model_mutex exclusively and
    // would deadlock if this thread still held it.
    std::shared_lock current(s_->model_mutex);
    previous = s_->current_model;
  }
  if (previous && *previous == name) {
    common::log::info(kEngineTarget, "Model {} is already loaded, skipping reload", name);
    return {};
  }
  // Checked again here: the file may have changed since discovery, and
  // whisper.cpp must never see a file that would make it abort. It reads
  // the descriptor that was checked, never the path again.
  auto file = open_checked_model(info.path);
  // The check comes before the unload, so a bad file doesn't cost the user the working model.
  if (!file) {
    common::log::warn(kEngineTarget, "Model file {} appears corrupted: {}", info.path.filename().string(), file.error());
    return std::unexpected(std::format("Model {} is corrupted and cannot be loaded", name));
  }
  run_after_check_hook(info.path);
  // The old model is released before the new one is read, so the two don't take up memory
  // together. unload_model waits here for running decodes.
  if (previous) {
    common::log::info(kEngineTarget, "Unloading current model '{}' before loading '{}'", *previous, name);
    unload_model();
  }
  common::log::info(kEngineTarget, "Loading model: {}", name);

  const auto tier = s_->profile.performance_tier;
  const auto tuning = s_->profile.get_whisper_config();
  const bool fast_tier = tier == hw::PerformanceTier::High || tier == hw::PerformanceTier::Ultra;

  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = !s_->cpu_only;
  // Flash attention is asked for only on the High and Ultra tiers, and not in CPU-only mode.
  cp.flash_attn = fast_tier && !s_->cpu_only;
  cp.gpu_device = 0;
  cp.dtw_token_timestamps = false;
  common::log::info(kEngineTarget,
                    "Whisper acceleration decision: compiled_backend={} runtime_detected_gpu={} use_gpu={} "
                    "flash_attn={} gpu_device={} protected_cpu_only={}",
                    "CPU", hw::gpu_type_name(s_->profile.gpu_type), cp.use_gpu, cp.flash_attn, cp.gpu_device,
                    s_->cpu_only);

  // Clears what an earlier call left behind, so that the reason reported below belongs to this
  // load.
  t_last_whisper_error.clear();
  bool short_read = false;
  whisper_context* raw = load_checked_model(*file, cp, short_read);
  if (raw == nullptr) {
    // A null context alone doesn't tell why. short_read separates a file that shrank after its
    // check, reported as corrupted, from the other failures, which quote whisper.cpp's last error
    // line.
    if (short_read) {
      common::log::warn(kEngineTarget, "Model file {} became shorter while it was loading", info.path.filename().string());
      return std::unexpected(std::format("Model {} is corrupted and cannot be loaded", name));
    }
    const std::string why = t_last_whisper_error.empty() ? "failed to load model from file" : t_last_whisper_error;
    return std::unexpected(std::format("Failed to load model {}: {}", name, why));
  }
  // The shared pointer takes over the raw context and frees it with whisper_free, the matching
  // call for memory owned by the library.
  std::shared_ptr<whisper_context> context(raw, whisper_free);
  {
    // Context and name are published under separate locks, one after the other. For a moment
    // is_model_loaded can return true while get_current_model is still empty.
    std::unique_lock lock(s_->context_mutex);
    s_->context = std::move(context);
  }
  {
    std::unique_lock lock(s_->model_mutex);
    s_->current_model = std::string(name);
  }
  const std::string threads = tuning.threads ? std::format("Some({})", *tuning.threads) : "None";
  common::log::info(kEngineTarget, "Successfully loaded model: {} with {} (Performance Tier: {}, Beam Size: {}, Threads: {})",
                    name, fast_tier ? "CPU with Flash Attention" : "CPU", hw::performance_tier_name(tier),
                    tuning.beam_size, threads);
  return {};
}

// Returns whether there was a model to unload; with none loaded it returns false and logs nothing.
bool WhisperEngine::unload_model() {
  std::unique_lock context(s_->context_mutex);
  const bool had = s_->context != nullptr;
  s_->context.reset();
  if (had) common::log::info(kEngineTarget, "📉Whisper model unloaded");
  // The context lock is still held here, so a thread that next finds no context also finds the
  // name cleared. The order is context, then model; taking them the other way round elsewhere
  // could deadlock.
  std::unique_lock model(s_->model_mutex);
  s_->current_model.reset();
  return had;
}

// The answer can be out of date as soon as the lock is released, which is why decode tests the
// context again under its own lock.
bool WhisperEngine::is_model_loaded() const {
  std::shared_lock lock(s_->context_mutex);
  return s_->context != nullptr;
}

std::optional<std::string> WhisperEngine::get_current_model() const {
  std::shared_lock lock(s_->model_mutex);
  return s_->current_model;
}

// Returns a copy, so the result stays usable after discover_models has rebuilt the table.
std::optional<ModelInfo> WhisperEngine::model_info(std::string_view name) const {
  std::shared_lock lock(s_->catalogue_mutex);
  auto it = s_->available_models.find(name);
  if (it == s_->available_models.end()) return std::nullopt;
  return it->second;
}

// The one place that runs the model. samples, language and abort are borrowed and must outlive the
// call; raw_segments may be null.
std::expected<std::string, std::string> WhisperEngine::decode(std::span<const float> samples,
                                                              const std::optional<std::string>& language,
                                                              float temperature, const AbortCheck& abort,
                                                              std::vector<std::string>* raw_segments) {
  // Held for the whole decode: unloading waits until running decodes end.
  std::shared_lock lock(s_->context_mutex);
  if (!s_->context) return std::unexpected(std::string("No model loaded. Please load a model first."));
  // whisper.cpp takes the sample count as an int. At 16000 samples per second the limit is about
  // 37 hours of audio.
  if (samples.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(std::string("Audio is too long for one transcription"));
  }
  whisper_full_params params = decoding_params(s_->profile.get_whisper_config().beam_size, temperature, language);
  params.abort_callback = abort_trampoline;
  // The const is cast away only because the callback's parameter is a plain void*;
  // abort_trampoline turns it back into a pointer to const.
  params.abort_callback_user_data = const_cast<AbortCheck*>(&abort);

  whisper_context* ctx = s_->context.get();
  // Each decode gets its own state, so several can run on one context at the same time. It is
  // declared after the lock and therefore freed before the lock is released.
  std::unique_ptr<whisper_state, decltype(&whisper_free_state)> state(whisper_init_state(ctx), whisper_free_state);
  if (!state) return std::unexpected(std::string("Failed to create whisper state"));
  const int rc = whisper_full_with_state(ctx, state.get(), params, samples.data(), static_cast<int>(samples.size()));
  if (rc != 0) {
    // The error code alone doesn't show a cancellation, so the check is asked once more. It must
    // keep returning true after a cancel, or the caller sees a general failure instead.
    if (abort && abort()) return std::unexpected(std::string(kTranscriptionAborted));
    return std::unexpected(std::format("Failed to run whisper transcription (error code {})", rc));
  }
  std::vector<std::string> segments;
  const int count = whisper_full_n_segments_from_state(state.get());
  for (int i = 0; i < count; ++i) {
    const char* fragment = whisper_full_get_segment_text_from_state(state.get(), i);
    if (fragment == nullptr) continue;
    segments.emplace_back(fragment);
  }
  // Copied before joining, because join_segment_texts takes the strings over and changes them. The
  // copies may still hold characters cut in two.
  if (raw_segments != nullptr) *raw_segments = segments;
  return join_segment_texts(std::move(segments));
}

// Transcribes with a fixed starting temperature, removes repetitions and thins out its log lines
// for frequent short chunks. Log lines give counts, not the recognised text.
std::expected<std::string, std::string> WhisperEngine::transcribe_audio(std::vector<float> samples,
                                                                        std::optional<std::string> language,
                                                                        AbortCheck abort) {
  // Returning early keeps a call without a model from touching the counters. The model can still
  // be unloaded after this test, a case decode handles.
  if (!is_model_loaded()) return std::unexpected(std::string("No model loaded. Please load a model first."));
  const double duration = static_cast<double>(samples.size()) / kSampleRate;
  bool quiet_start = false;
  std::uint64_t n = 0;
  {
    std::lock_guard lock(s_->stats_mutex);
    if (duration < 1.0) {
      const bool was_short = s_->short_audio_mode;
      if (!s_->short_audio_warned) {
        s_->short_audio_warned = true;
        common::log::warn(kEngineTarget,
                          "Audio duration is short ({:.1f}s < 1.0s). Consider padding the input audio with silence. "
                          "Further short audio warnings will be suppressed.",
                          duration);
      }
      s_->short_audio_mode = true;
      // Uses the mode from before this call: the first short clip may still log its start, while
      // those directly after it stay quiet. A clip of one second or more resets both flags, so the
      // next short one warns again.
      quiet_start = was_short;
    } else {
      if (s_->short_audio_warned) {
        common::log::info(kEngineTarget, "Audio duration normalized, resuming transcription");
        s_->short_audio_warned = false;
      }
      s_->short_audio_mode = false;
    }
    // n is a copy taken under the lock, so later log lines keep this call's number while others
    // run. The lock is released before the slow decode, and failed decodes are counted too.
    n = ++s_->transcription_count;
  }
  // Logs the start of every tenth call and of clips longer than 10 seconds, unless the clip
  // belongs to a run of short ones.
  if (!quiet_start && (n % 10 == 0 || duration > 10.0)) {
    common::log::info(kEngineTarget, "Starting transcription #{} of {} samples ({:.1f}s duration)", n, samples.size(),
                      duration);
  }
  auto joined = decode(samples, language, 0.3f, abort, nullptr);
  if (!joined) return std::unexpected(std::move(joined.error()));
  std::string cleaned = clean_repetitive_text(*joined);
  if (cleaned != *joined) {
    common::log::info(kEngineTarget, "Cleaned repetitive transcription #{}: {} -> {} chars", n,
                      character_count(*joined), character_count(cleaned));
  }
  // Logs results longer than 50 bytes, every fifth call and clips over 10 seconds. An empty result
  // can therefore be logged as 0 chars.
  if (cleaned.size() > 50 || n % 5 == 0 || duration > 10.0) {
    common::log::info(kEngineTarget, "Transcription #{} produced {} chars", n, character_count(cleaned));
  }
  return cleaned;
}

// Differs from transcribe_audio in taking its temperature from the hardware profile and in leaving
// the statistics alone. A missing model is reported by decode.
std::expected<TranscriptionWithConfidence, std::string> WhisperEngine::transcribe_audio_with_confidence(
    std::vector<float> samples, std::optional<std::string> language, AbortCheck abort) {
  const double duration = static_cast<double>(samples.size()) / kSampleRate;
  std::vector<std::string> raw;
  auto joined = decode(samples, language, s_->profile.get_whisper_config().temperature, abort, &raw);
  if (!joined) return std::unexpected(std::move(joined.error()));
  // The score uses the raw segments, so blank ones and repetitions removed from the text still
  // count. The last field is true below 15 seconds: 240000 samples make exactly 15.0 and give
  // false.
  return TranscriptionWithConfidence{clean_repetitive_text(*joined), segment_confidence(raw), duration < 15.0};
}

}  // namespace app_lib::whisper_engine
