// In-process logger tests. This binary never calls log::init(): records
// reach only capture sinks, and with none installed they go nowhere. The
// started logger's output is tested through log_probe in a child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <format>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/capped_text.h"
#include "common/log.h"
#include "common/log_capture.h"
#include "common/log_setup.h"

namespace {

namespace log = app_lib::common::log;
using log::Level;
using log::Record;

// Counts how often it is formatted, to show that dropped records cost no
// formatting.
struct Counted {
  // A pointer, so that the count survives when the logger sees the argument as const or works on a
  // copy.
  std::atomic<int>* count;
};

// An argument whose formatter throws, for testing what a log call does with the exception.
struct Throwing {};

}  // namespace

// Specializations of std::formatter can't be declared inside the unnamed namespace, which is why
// it is closed above and reopened below. Deriving from the int formatter supplies parse().
template <>
struct std::formatter<Counted> : std::formatter<int> {
  auto format(const Counted& counted, std::format_context& context) const {
    // The count is raised first and the new value is what gets printed, so the first formatting
    // yields "1".
    return std::formatter<int>::format(++*counted.count, context);
  }
};

template <>
struct std::formatter<Throwing> : std::formatter<int> {
  // The return type is spelled out because the body never returns; a deduced type would be void,
  // which is not a valid formatter result.
  auto format(const Throwing&, std::format_context&) const -> std::format_context::iterator {
    throw std::runtime_error("formatter failed");
  }
};

namespace {

TEST(Logger, NotStartedDropsRecordsUnformatted) {
  // The checks below hold only while the logger is not started and no capture sink is alive, so a
  // test that calls init() must not join this binary.
  ASSERT_FALSE(log::initialized());
  std::atomic<int> formatted = 0;
  for (Level level : {Level::trace, Level::debug, Level::info, Level::warn, Level::error}) {
    EXPECT_FALSE(log::enabled(level));
    log::write(level, "app_lib::test", "{}", Counted{&formatted});
  }
  log::error("app_lib::test", "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
}

TEST(CaptureSink, RecordsLevelTargetAndMessage) {
  log::CaptureSink capture;
  log::info("fennelstow", "Starting application...");
  log::warn("app_lib::audio::pipeline", "⚠️ dropped {} of {} chunks", 2, 10);
  log::error("app_lib::api::api", "Failed to parse JSON: {}", std::string("oops"));
  // A sink made without a level listens from info upwards, so this record must be missing from the
  // list below.
  log::debug("app_lib::audio::vad", "not at info");
  EXPECT_THAT(capture.records(),
              testing::ElementsAre(Record{Level::info, "fennelstow", "Starting application..."},
                                   Record{Level::warn, "app_lib::audio::pipeline", "⚠️ dropped 2 of 10 chunks"},
                                   Record{Level::error, "app_lib::api::api", "Failed to parse JSON: oops"}));
  EXPECT_TRUE(capture.contains(Level::warn, "app_lib::audio::pipeline", "⚠️ dropped 2 of 10 chunks"));
  // Level, target and message must all match: the same text at another level does not count.
  EXPECT_FALSE(capture.contains(Level::info, "app_lib::audio::pipeline", "⚠️ dropped 2 of 10 chunks"));
  EXPECT_THAT(capture.messages("fennelstow"), testing::ElementsAre("Starting application..."));
  capture.clear();
  EXPECT_TRUE(capture.records().empty());
}

TEST(CaptureSink, KeepsMessagesVerbatim) {
  // The escaping of line breaks and controls belongs to the written line,
  // not to the record.
  log::CaptureSink capture;
  log::info("app_lib", "  two\nlines\x1b[0m{}", "");
  EXPECT_EQ(capture.records().at(0).message, "  two\nlines\x1b[0m");
}

TEST(CaptureSink, OwnLevelDecidesWhatIsFormatted) {
  std::atomic<int> formatted = 0;
  {
    log::CaptureSink capture;  // info
    EXPECT_FALSE(log::enabled(Level::debug));
    EXPECT_TRUE(log::enabled(Level::info));
    log::debug("app_lib::audio::vad", "{}", Counted{&formatted});
    EXPECT_EQ(formatted, 0);
    {
      // While this sink lives, debug records are wanted by someone and so get formatted. The outer
      // sink still filters by its own level and stays empty, and once this one is destroyed debug
      // is off again.
      log::CaptureSink verbose(Level::trace);
      log::debug("app_lib::audio::vad", "frame {}", Counted{&formatted});
      EXPECT_EQ(formatted, 1);
      EXPECT_THAT(verbose.messages("app_lib::audio::vad"), testing::ElementsAre("frame 1"));
    }
    EXPECT_TRUE(capture.records().empty());
    EXPECT_FALSE(log::enabled(Level::debug));
  }
  // Removed: nothing is listening any more.
  EXPECT_FALSE(log::enabled(Level::error));
  log::error("app_lib", "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
}

TEST(CaptureSink, AllSinksSeeEachRecord) {
  log::CaptureSink first;
  log::CaptureSink second(Level::error);
  log::info("app_lib", "one");
  log::error("app_lib", "two");
  EXPECT_THAT(first.messages("app_lib"), testing::ElementsAre("one", "two"));
  EXPECT_THAT(second.messages("app_lib"), testing::ElementsAre("two"));
}

TEST(CaptureSink, FailingFormatterLosesOnlyThatRecord) {
  log::CaptureSink capture;
  // The exception is swallowed inside the log call, so a bad argument can't break the code that
  // logs. The record is dropped whole, and the next one arrives as usual.
  EXPECT_NO_THROW(log::info("app_lib", "{}", Throwing{}));
  log::info("app_lib", "after");
  EXPECT_THAT(capture.messages("app_lib"), testing::ElementsAre("after"));
}

TEST(CaptureSink, ConcurrentWritersAndSinks) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 2000;
  // Declared before the threads so that it outlives them, and at info so that it should receive
  // every record they write.
  log::CaptureSink capture;
  std::atomic<bool> stop = false;
  // Sinks come and go while the writers run.
  std::thread churn([&] {
    while (!stop) log::CaptureSink transient(Level::warn);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string target = std::format("app_lib::thread{}", t);
      for (int i = 0; i < kRecords; ++i) log::info(target, "{}", i);
    });
  }
  for (auto& writer : writers) writer.join();
  // Set only after the writers are joined, so sinks keep being added and removed for as long as
  // records are written. The churn thread must be joined before the flag and the sink go out of
  // scope.
  stop = true;
  churn.join();
  EXPECT_EQ(capture.records().size(), static_cast<std::size_t>(kThreads * kRecords));
  for (int t = 0; t < kThreads; ++t) {
    const auto messages = capture.messages(std::format("app_lib::thread{}", t));
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(kRecords));
    // Threads may interleave in the sink, but the records of one thread must keep their order.
    // Giving each thread its own target makes that checkable; the size assertion above keeps the
    // index in range.
    for (int i = 0; i < kRecords; ++i) ASSERT_EQ(messages[i], std::to_string(i));
  }
}

TEST(Levels, ParseAndName) {
  struct Case {
    const char* text;
    std::optional<Level> level;
  };
  // Case and surrounding blanks are ignored and "warning" is a second name for warn, but the whole
  // text must match. A prefix such as "inf" or a list of per-target settings gives nullopt, not a
  // guess.
  const Case cases[] = {
      {"info", Level::info}, {"INFO", Level::info},   {" debug\t", Level::debug}, {"Warn", Level::warn},
      {"warning", Level::warn}, {"error", Level::error}, {"trace", Level::trace}, {"off", Level::off},
      {"", std::nullopt},    {"inf", std::nullopt},  {"info,app_lib=debug", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(log::parse_level(c.text), c.level) << c.text;
  EXPECT_EQ(log::level_name(Level::warn), "WARN");
  EXPECT_EQ(std::string_view(log::kLogLevelVariable), "FENNELSTOW_LOG");
}

TEST(CappedText, ShowsTwoHundredCharactersThenTheSize) {
  using app_lib::common::capped;
  const std::string x200(200, 'x');
  struct Case {
    std::string text;
    std::string shown;
  };
  std::string e300;
  for (int i = 0; i < 300; ++i) e300 += "é";
  std::string e200;
  for (int i = 0; i < 200; ++i) e200 += "é";
  // Exactly 200 characters pass unchanged; one more brings the ellipsis and the full size in
  // bytes. Each é takes two bytes, so 300 of them report 600. The 199 x's and two four-byte emoji
  // make 207 bytes, and the cut falls between the emoji.
  const Case cases[] = {
      {"", ""},
      {"short", "short"},
      {x200, x200},
      {x200 + "y", x200 + "… (201 bytes)"},
      {std::string(20 << 20, 'n'), std::string(200, 'n') + "… (20971520 bytes)"},
      // Characters, not bytes, and never half of one.
      {e300, e200 + "… (600 bytes)"},
      {std::string(199, 'x') + "😀😀", std::string(199, 'x') + "😀… (207 bytes)"},
      // A stray byte counts as one character.
      {std::string(199, 'x') + "\xC3\xC3\xC3", std::string(199, 'x') + "\xC3… (202 bytes)"},
  };
  // Prints the size on failure instead of the text, since one case is 20 MiB long.
  for (const auto& c : cases) EXPECT_EQ(capped(c.text), c.shown) << c.text.size();
  EXPECT_EQ(capped("abcdef", 3), "abc… (6 bytes)");
  EXPECT_EQ(std::format("[{}]", app_lib::common::Capped{x200 + "yz"}), "[" + x200 + "… (202 bytes)]");
  // The wrapper honours width and alignment as a plain string would.
  EXPECT_EQ(std::format("[{:>6}]", app_lib::common::Capped{"ab"}), "[    ab]");
}

// Text arguments of a record are capped one by one; the format's own text
// and other arguments stay whole.
TEST(CaptureSink, TextArgumentsAreCapped) {
  log::CaptureSink capture;
  const std::string huge = "a\nb" + std::string(1 << 20, 'x');
  const std::string_view view = huge;
  // Covers the string, string_view and C string forms, with a number between them that must come
  // out whole.
  log::info("app_lib::probe", "name {} of {} bytes, view {}, pointer {}", huge, huge.size(), view, huge.c_str());
  // 200 characters are kept: "a", the line break, "b" and 197 x's. The size is 3 + 1048576 =
  // 1048579 bytes. The line break stays raw here, because a record's message is not escaped.
  const std::string shown = "a\nb" + std::string(197, 'x') + "… (1048579 bytes)";
  EXPECT_EQ(capture.messages("app_lib::probe"),
            std::vector<std::string>{"name " + shown + " of 1048579 bytes, view " + shown + ", pointer " + shown});
}

}  // namespace
