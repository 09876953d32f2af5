#pragma once
// Plays 16 kHz mono 16-bit audio into a PulseAudio pipe source at the pace a
// microphone would: 100 ms pieces on a steady clock. A full pipe (nothing
// recording yet) waits, and the pace starts again from there.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace test_support {

// Ends early once `stop` is set; sets `played` when it has ended (also when
// the pipe cannot be opened).
inline std::thread play_at_pace(std::filesystem::path fifo, std::string audio, const std::atomic<bool>& stop,
                                std::atomic<bool>& played) {
  return std::thread([fifo = std::move(fifo), audio = std::move(audio), &stop, &played] {
    using namespace std::chrono_literals;
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      played = true;
      return;
    }
    constexpr std::size_t kPiece = 3200;
    auto due = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < audio.size() && !stop;) {
      const ssize_t n = ::write(fd, audio.data() + i, std::min(kPiece, audio.size() - i));
      if (n < 0) {
        if (errno != EAGAIN) break;
        std::this_thread::sleep_for(10ms);
        due = std::chrono::steady_clock::now();
        continue;
      }
      i += static_cast<std::size_t>(n);
      due += 100ms;
      std::this_thread::sleep_until(due);
    }
    ::close(fd);
    played = true;
  });
}

}  // namespace test_support
