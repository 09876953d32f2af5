#include "whisper_engine/model_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <format>
#include <mutex>
#include <utility>

#include <whisper.h>

#include "common/debug_text.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::whisper_engine {

namespace {

std::string os_error(int code) { return std::format("{} (os error {})", std::strerror(code), code); }

// whisper.cpp reads the file front to back and asks for end of file after
// each tensor record's header; it does not check its reads, so a short one
// is padded with zeros here and reported after the load.
struct Reader {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t at = 0;
  bool short_read = false;
};

std::size_t read_cb(void* ctx, void* output, std::size_t n) {
  auto& r = *static_cast<Reader*>(ctx);
  if (n == 0) return 0;
  auto* out = static_cast<unsigned char*>(output);
  const std::uint64_t available = r.at < r.size ? r.size - r.at : 0;
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(n, available));
  std::size_t done = 0;
  while (done < wanted) {
    const ssize_t got = ::pread(r.fd, out + done, wanted - done, static_cast<off_t>(r.at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  // A read that starts at the checked end is the loader looking for the
  // end of the file; one that stops inside the checked bytes is a file
  // cut under us.
  if (done < wanted) r.short_read = true;
  if (done < n) std::memset(out + done, 0, n - done);
  r.at += n;
  return n;
}

// After a short read the loader is told the file ended, so it stops at the
// next tensor record instead of walking zeros.
bool eof_cb(void* ctx) {
  const auto& r = *static_cast<const Reader*>(ctx);
  return r.at >= r.size || r.short_read;
}

void close_cb(void*) {}  // the descriptor belongs to the FileSource

std::mutex g_hook_mutex;
std::function<void(const std::filesystem::path&)> g_after_check;

}  // namespace

std::expected<common::FileSource, std::string> open_checked_model(const std::filesystem::path& path) {
  // Non-blocking: a FIFO in the model's place must not hold the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected("Failed to open model file: " + os_error(errno));
  unsigned char header[common::kModelMagicBytes];
  std::size_t got = 0;
  int read_error = 0;
  while (got < sizeof header) {
    const ssize_t n = ::pread(fd, header + got, sizeof header - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      read_error = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (read_error != 0 || got < sizeof header) {
    ::close(fd);
    if (read_error != 0) return std::unexpected("Failed to read model file header: " + os_error(read_error));
    return std::unexpected(std::string("Failed to read model file header: failed to fill whole buffer"));
  }
  if (!common::is_ggml_magic(header)) {
    ::close(fd);
    const std::string found = lossy_utf8(std::string_view(reinterpret_cast<const char*>(header), sizeof header));
    return std::unexpected("Invalid model file: missing GGML/GGUF magic number. Found: " + common::debug_text(found));
  }
  auto file = common::FileSource::adopt(fd);
  if (!file) return std::unexpected("Failed to open model file: " + file.error());
  // Only the legacy format gets past whisper.cpp's magic check, and its
  // loader aborts the process on some bad headers: the whole layout is
  // checked first.
  if (std::memcmp(header, "lmgg", sizeof header) == 0) {
    if (auto valid = common::check_whisper_model(*file); !valid) return std::unexpected(std::move(valid.error()));
  }
  return file;
}

whisper_context* load_checked_model(common::FileSource& file, const whisper_context_params& params, bool& short_read) {
  Reader reader{file.descriptor(), file.size(), 0, false};
  whisper_model_loader loader{&reader, read_cb, eof_cb, close_cb};
  whisper_context* context = whisper_init_with_params_no_state(&loader, params);
  short_read = reader.short_read;
  if (context != nullptr && short_read) {
    whisper_free(context);
    return nullptr;
  }
  return context;
}

void set_after_check_hook(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_after_check = std::move(hook);
}

void run_after_check_hook(const std::filesystem::path& path) {
  std::function<void(const std::filesystem::path&)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_after_check;
  }
  if (hook) hook(path);
}

}  // namespace app_lib::whisper_engine
