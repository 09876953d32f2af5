// Reading the application's small data files: what the reader says of each
// kind of trouble decides whether a caller may keep the file aside. Only
// damaged content (here: too large) may be; a file that cannot be read just
// now (no descriptor left) and something other than a file are left where
// they are, and the reader never moves or changes anything itself.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "common/data_file.h"
#include "support/full_descriptor_table.h"
#include "support/temp_dir.h"

namespace app_lib::common::data_file {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr std::size_t kLimit = 64;
constexpr char kContent[] = R"({"kept": true})";

TEST(DataFileReadTest, EachTroubleIsNamedAndNothingIsMoved) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> put;
    std::optional<ReadProblem> problem;  // none: the read succeeds
    const char* text_part;
    bool fill_descriptors = false;
  };
  const auto file_with = [](std::string text) {
    return [text](const fs::path& path) { std::ofstream(path, std::ios::binary) << text; };
  };
  const Case cases[] = {
      {"a good file", file_with(kContent), std::nullopt, ""},
      {"no descriptor left", file_with(kContent), ReadProblem::unreadable, "Too many open files", true},
      {"too large", file_with(std::string(kLimit + 1, ' ')), ReadProblem::too_large, "larger than 64 bytes"},
      {"a named pipe", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       ReadProblem::not_a_file, "a named pipe"},
      {"a link", [](const fs::path& path) { fs::create_symlink(path.parent_path() / "target", path); },
       ReadProblem::not_a_file, "a symbolic link"},
      {"a folder", [](const fs::path& path) { fs::create_directory(path); }, ReadProblem::not_a_file, "a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fennelstow_test::TempDir dir;
    const fs::path path = dir / "settings.json";
    std::ofstream(dir / "target", std::ios::binary) << kContent;
    c.put(path);
    const auto before = fs::symlink_status(path).type();
    const std::string bytes = fs::is_regular_file(fs::symlink_status(path)) ? read_text(path) : std::string();

    std::optional<decltype(read(path, kLimit))> got;
    {
      std::optional<fennelstow_test::FullDescriptorTable> full;
      if (c.fill_descriptors) {
        full.emplace();
        ASSERT_TRUE(full->full());
      }
      got.emplace(read(path, kLimit));
    }
    if (!c.problem) {
      ASSERT_TRUE(*got) << (*got).error().text;
      ASSERT_TRUE(**got);
      EXPECT_EQ(***got, kContent);
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ((*got).error().problem, *c.problem);
      EXPECT_NE((*got).error().text.find(c.text_part), std::string::npos) << (*got).error().text;
      EXPECT_NE((*got).error().text.find(path.string()), std::string::npos) << (*got).error().text;
    }
    // Left where it was, as it was; nothing else appeared.
    EXPECT_EQ(fs::symlink_status(path).type(), before);
    if (before == fs::file_type::regular) {
      EXPECT_EQ(read_text(path), bytes);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  }
}

TEST(DataFileReadTest, NothingThereIsNone) {
  fennelstow_test::TempDir dir;
  auto got = read(dir / "absent.json", kLimit);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_FALSE(*got);
}

}  // namespace
}  // namespace app_lib::common::data_file
