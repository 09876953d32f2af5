#pragma once
// Reads every readable mapping of another process (/proc/PID/maps and
// /proc/PID/mem; needs the right to trace it, as root has) and finds each
// copy of a text there: where it lies, in which mapping, whether that
// mapping is locked, the bytes around it, and which threads' stacks it may
// be part of (their stack pointers lie above it, within a stack's size).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace session_test {

struct MemoryHit {
  std::uintptr_t address = 0;
  std::string mapping;  // its /proc/PID/maps line
  bool locked = false;  // some of the mapping is locked
  std::string context;  // printable bytes around it, others as '.'
  std::string threads;  // names of threads whose stack it may be in
};

struct MemoryScan {
  std::vector<MemoryHit> hits;
  std::uint64_t bytes_read = 0;
  std::string error;  // empty when the maps and mem files could be read
};

namespace detail {

struct Region {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::string line;
  bool readable = false;
  bool locked = false;
};

inline std::vector<Region> regions(pid_t pid) {
  std::vector<Region> out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/smaps");
  for (std::string line; std::getline(maps, line);) {
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    const bool header = dash != std::string::npos && space != std::string::npos && dash < space &&
                        std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(dash),
                                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    if (header) {
      Region region;
      region.start = std::stoull(line.substr(0, dash), nullptr, 16);
      region.end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
      region.readable = space + 1 < line.size() && line[space + 1] == 'r';
      region.line = line;
      // The kernel's own pages: reading them fails or means nothing.
      if (line.ends_with("[vvar]") || line.ends_with("[vvar_vclock]") || line.ends_with("[vsyscall]")) {
        region.readable = false;
      }
      out.push_back(std::move(region));
    } else if (!out.empty() && line.starts_with("Locked:")) {
      std::istringstream fields(line.substr(7));
      std::uint64_t kib = 0;
      fields >> kib;
      out.back().locked = kib > 0;
    } else if (!out.empty() && line.starts_with("VmFlags:")) {
      out.back().line += "  [" + line + "]";
    }
  }
  return out;
}

// Thread name and stack pointer of each thread blocked in a system call.
inline std::vector<std::pair<std::string, std::uintptr_t>> thread_stacks(pid_t pid) {
  std::vector<std::pair<std::string, std::uintptr_t>> out;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream syscall(task.path() / "syscall");
    std::vector<std::string> fields;
    for (std::string field; syscall >> field;) fields.push_back(field);
    // "nr arg1..arg6 sp pc" while in a call, "-1 sp pc" otherwise.
    if (fields.size() < 3) continue;
    const std::uintptr_t sp = std::stoull(fields[fields.size() - 2], nullptr, 16);
    out.emplace_back(name + "/" + task.path().filename().string(), sp);
  }
  return out;
}

inline std::string printable(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '.';
  }
  return out;
}

}  // namespace detail

inline MemoryScan find_in_memory(pid_t pid, std::string_view needle) {
  MemoryScan scan;
  const auto regions = detail::regions(pid);
  if (regions.empty()) {
    scan.error = "cannot read the mappings of process " + std::to_string(pid);
    return scan;
  }
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) {
    scan.error = std::string("cannot open its memory: ") + std::strerror(errno);
    return scan;
  }
  const auto stacks = detail::thread_stacks(pid);
  constexpr std::size_t kChunk = 1 << 20;
  constexpr std::size_t kAround = 160;
  constexpr std::uintptr_t kStackSpan = 16u << 20;
  std::string buffer;
  for (const auto& region : regions) {
    if (!region.readable) continue;
    // Chunks overlap by the needle's length, so a copy across a boundary is
    // found once, in the chunk where it starts.
    for (std::uintptr_t at = region.start; at < region.end; at += kChunk) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uintptr_t>(region.end - at, kChunk + kAround));
      buffer.resize(want);
      const ssize_t got = ::pread(mem, buffer.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;  // an unreadable mapping (device memory): nothing there for us
      buffer.resize(static_cast<std::size_t>(got));
      scan.bytes_read += std::min<std::uint64_t>(static_cast<std::uint64_t>(got), kChunk);
      for (std::size_t i = buffer.find(needle); i != std::string::npos && i < kChunk; i = buffer.find(needle, i + 1)) {
        // The bytes before the copy as far as this chunk holds them.
        const std::size_t from = i >= kAround ? i - kAround : 0;
        MemoryHit hit{at + i, region.line, region.locked,
                      detail::printable(std::string_view(buffer).substr(from, i - from + needle.size() + kAround)),
                      std::string()};
        for (const auto& [name, sp] : stacks) {
          if (sp > hit.address && sp - hit.address < kStackSpan) hit.threads += name + " ";
        }
        scan.hits.push_back(std::move(hit));
      }
    }
  }
  ::close(mem);
  return scan;
}

inline std::string describe(const MemoryScan& scan) {
  std::ostringstream out;
  out << scan.hits.size() << " copies in " << scan.bytes_read << " bytes read\n";
  for (const auto& hit : scan.hits) {
    out << "  at 0x" << std::hex << hit.address << std::dec << (hit.locked ? " (locked)" : " (not locked)") << " in "
        << hit.mapping << "\n    threads below their stack pointer: " << hit.threads << "\n    around: " << hit.context
        << "\n";
  }
  return out.str();
}

}  // namespace session_test
