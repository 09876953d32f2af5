// The model manager on its own: the size window and the scan on sparse
// files, the file check, and downloads from a loopback server in every way
// a transfer can go.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/file_download.h"
#include "support.h"

namespace model_manager_test {
namespace {

using mm::ModelStatus;

// The fixture for a manager without commands or runtime around it: download_now blocks the calling
// thread, so tests that need something to happen meanwhile either act from the progress callback
// or start a thread. The names under dir() are the two a download uses, the part file while bytes
// arrive and the final file once they have been checked.
class ManagerTest : public ::testing::Test {
 protected:
  fs::path dir() const { return temp_ / "models" / "summary"; }
  fs::path final_file() const { return dir() / "tiny.gguf"; }
  fs::path part_file() const { return dir() / "tiny.gguf.part"; }

  // Returns a manager whose first scan is already done. Files that this scan should see must be
  // written before the call; later changes need another scan or an operation that updates the
  // status.
  std::shared_ptr<mm::ModelManager> manager(std::vector<mm::CatalogueModel> extra = {},
                                            mm::Limits limits = test_limits()) {
    std::vector<mm::CatalogueModel> catalogue = {test_model("tiny:1", "tiny.gguf", server_.url())};
    for (auto& m : extra) catalogue.push_back(std::move(m));
    auto made = mm::ModelManager::new_with_models_dir(dir(), std::move(catalogue), limits);
    made->scan_models_now();
    return made;
  }

  // Progress reports gathered for later checks. The mutex allows the callback to run on another
  // thread than the test, and all() returns a copy for the same reason.
  struct Reports {
    std::mutex mutex;
    std::vector<mm::DownloadProgress> items;
    std::vector<mm::DownloadProgress> all() {
      std::lock_guard lock(mutex);
      return items;
    }
  };
  // The callback keeps a reference, so the Reports object must outlive the download it is given
  // to.
  mm::ProgressCallback recorder(Reports& reports) {
    return [&reports](const mm::DownloadProgress& p) {
      std::lock_guard lock(reports.mutex);
      reports.items.push_back(p);
    };
  }

  TempDir temp_;
  Server server_;
};

// Sizes are cut down to whole megabytes before they are compared with the window. One byte short
// of 90 MB counts as 89 and is too small, while one byte short of 111 MB counts as 110 and still
// fits.
TEST_F(ManagerTest, SizeWindowOnSparseFiles) {
  // 100 MB by the catalogue: complete from 90 MB through 110 MB.
  struct Case {
    std::string name;
    std::optional<std::uint64_t> bytes;  // none: no file
    ModelStatus status;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, ModelStatus::not_downloaded()},
      {"one MB short", 89 * kMiB + (kMiB - 1), ModelStatus::corrupted(89, 90)},
      {"lower end", 90 * kMiB, ModelStatus::available()},
      {"upper end, last byte", 110 * kMiB + (kMiB - 1), ModelStatus::available()},
      {"one MB over", 111 * kMiB, ModelStatus::corrupted(111, 90)},
      {"empty", 0, ModelStatus::corrupted(0, 90)},
  };
  // Built directly instead of through manager(), which would scan at once and hide the empty list
  // before the first scan.
  auto big = mm::ModelManager::new_with_models_dir(
      dir(), {test_model("big:1", "big.gguf", server_.url(), 100)}, test_limits());
  EXPECT_TRUE(big->list_models().empty()) << "nothing before the first scan";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that does not exist is no error, so the first round needs no special case.
    fs::remove(dir() / "big.gguf");
    if (c.bytes) sparse_file(dir() / "big.gguf", *c.bytes);
    big->scan_models_now();
    auto info = big->get_model_info("big:1");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, c.status);
    // The path is filled in whatever the status, even when there is no file.
    EXPECT_EQ(info->path, dir() / "big.gguf");
  }
  // The right size with a damaged header (GGUF version 0): corrupted too,
  // so the sidecar is never given it.
  fs::remove(dir() / "big.gguf");
  sparse_file(dir() / "big.gguf", 100 * kMiB, std::string("GGUF") + std::string(20, '\0'));
  big->scan_models_now();
  // Corrupted therefore does not imply too small: here the size, 100, is above the reported
  // minimum of 90, and the header alone decides.
  EXPECT_EQ(big->get_model_info("big:1")->status, ModelStatus::corrupted(100, 90));
  // A partial download never counts, however large.
  fs::remove(dir() / "big.gguf");
  sparse_file(dir() / "big.gguf.part", 100 * kMiB);
  big->scan_models_now();
  EXPECT_EQ(big->get_model_info("big:1")->status, ModelStatus::not_downloaded());
  // Something that is not a readable file.
  fs::create_directories(dir() / "big.gguf");
  // A directory under the model's name has no file size to read. The scan reports that as the
  // status of this one model, and the rest of the message is the system's own wording, so just its
  // start is compared.
  big->scan_models_now();
  EXPECT_EQ(big->get_model_info("big:1")->status.kind, ModelStatus::Kind::error);
  EXPECT_TRUE(big->get_model_info("big:1")->status.message.starts_with("Failed to read metadata: "));

  // The window is a tenth either way, rounded down: 1019 gives 917.1 and 1120.9, hence 917 and
  // 1120.
  const auto window = mm::SizeWindow::of(1019);
  EXPECT_EQ(window.min_mb, 917u);
  EXPECT_EQ(window.max_mb, 1120u);
}

// This check looks at the first four bytes and no further, so four bytes are a valid file here and
// trailing text does not matter. Three bytes are too few to hold the magic and fail as a short
// read.
TEST_F(ManagerTest, FileCheckTable) {
  struct Case {
    std::string bytes;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"GGUF", std::nullopt},
      {"ggml and more", std::nullopt},
      {"ggjt\x01\x02", std::nullopt},
      {"ggla", std::nullopt},
      {std::string("\x01\x02\x03\x04", 4), "Invalid model file: magic number [1, 2, 3, 4] doesn't match GGUF/GGML"},
      {"GGU", "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    write_file(temp_ / "f", c.bytes);
    auto checked = mm::validate_gguf_file(temp_ / "f");
    if (c.error) {
      ASSERT_FALSE(checked) << c.bytes;
      EXPECT_EQ(checked.error(), *c.error);
    } else {
      EXPECT_TRUE(checked) << c.bytes;
    }
  }
  // A missing file is reported as an error value, not as an exception.
  EXPECT_FALSE(mm::validate_gguf_file(temp_ / "missing"));
}

// A file of the right size that libllama cannot load (listed corrupted) is
// not taken as downloaded: "Re-download" fetches the model, and the new file
// replaces the damaged one only once it is whole.
TEST_F(ManagerTest, CompleteButDamagedFileIsDownloadedAgain) {
  // The explicit length of 8 keeps the zero bytes inside the literal; without it the string would
  // stop at the first of them.
  for (const std::string& head : {std::string("ggjt"), std::string("GGUF\x03\0\0\0", 8) + std::string(16, '\0')}) {
    // Just the four letters are used as the label, since one of the heads goes on with unprintable
    // bytes.
    SCOPED_TRACE(head.substr(0, 4));
    fs::remove(final_file());
    sparse_file(final_file(), 10 * kMiB + 5, head);
    auto m = manager();
    // 10 MB and 5 bytes count as 10 and lie inside the window that starts at 9, so the size alone
    // would have passed.
    EXPECT_EQ(m->get_model_info("tiny:1")->status, ModelStatus::corrupted(10, 9));
    // The server is shared by both rounds and keeps counting, so the test compares with the count
    // at the start of the round.
    const int before = server_.requests();
    ASSERT_TRUE(m->download_now("tiny:1", nullptr));
    EXPECT_EQ(server_.requests(), before + 1);
    EXPECT_EQ(read_file(final_file()), model_body());
    EXPECT_FALSE(fs::exists(part_file()));
    EXPECT_EQ(m->get_model_info("tiny:1")->status, ModelStatus::available());
  }
}

// A download whose magic passes but that libllama cannot load fails the
// file check and leaves nothing under the model's name.
TEST_F(ManagerTest, DownloadedFileLibllamaCannotLoadFailsTheCheck) {
  std::string body = model_body();
  // This magic passes the four-byte check in the table above, so the failure has to come from the
  // later test of whether the model can be loaded.
  body.replace(0, 4, "ggjt");
  server_.set(Server::Mode::honour, body);
  auto m = manager();
  const auto done = m->download_now("tiny:1", nullptr);
  ASSERT_FALSE(done);
  const std::string why = "Invalid model file: the file is in the older 'ggjt' format, which the notes engine no longer reads";
  EXPECT_EQ(done.error(), "File validation failed: " + why);
  // The caller's error and the stored status carry the same reason under different prefixes, and
  // both texts are pinned.
  EXPECT_EQ(m->get_model_info("tiny:1")->status, ModelStatus::error("Validation failed: " + why));
  EXPECT_FALSE(fs::exists(final_file()));
  // The part file goes as well: were it kept, the next attempt would resume from content already
  // known to be bad.
  EXPECT_FALSE(fs::exists(part_file()));
}

// A file that is whole already is reported as finished once and the server is left alone, so
// callers see the same kind of ending as after a real transfer.
TEST_F(ManagerTest, CompleteFileNeedsNoRequest) {
  sparse_file(final_file(), 10 * kMiB + 5);
  auto m = manager();
  Reports reports;
  ASSERT_TRUE(m->download_now("tiny:1", recorder(reports)));
  EXPECT_EQ(server_.requests(), 0);
  ASSERT_EQ(reports.all().size(), 1u);
  EXPECT_EQ(reports.all()[0], mm::DownloadProgress::at(10 * kMiB + 5, 10 * kMiB + 5, 0));
  EXPECT_EQ(reports.all()[0].percent, 100);
  EXPECT_EQ(m->get_model_info("tiny:1")->status, ModelStatus::available());
  EXPECT_FALSE(m->is_downloading("tiny:1"));
}

TEST_F(ManagerTest, FullDownloadLandsUnderItsNameOnlyWhenDone) {
  auto m = manager();
  Reports reports;
  auto done = m->download_now("tiny:1", recorder(reports));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(final_file()), model_body());
  EXPECT_FALSE(fs::exists(part_file()));
  // The server notes one entry per request, an empty one when no range was asked for. This shows a
  // single request for the whole body.
  EXPECT_EQ(server_.ranges(), std::vector<std::string>{""});
  auto all = reports.all();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.front().downloaded_bytes, 0u);
  // The total follows the real length of the body, not the rounded megabytes of the catalogue.
  EXPECT_EQ(all.front().total_bytes, model_body().size());
  EXPECT_EQ(all.back(), mm::DownloadProgress::at(model_body().size(), model_body().size(), 0));
  // Progress may repeat a figure but must not go backwards.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].downloaded_bytes, all[i].downloaded_bytes);
  EXPECT_EQ(m->get_model_info("tiny:1")->status, ModelStatus::available());
  // The status right after the download was set by the download itself; the rescan confirms that
  // the file on disk leads to the same answer.
  m->scan_models_now();
  EXPECT_EQ(m->get_model_info("tiny:1")->status, ModelStatus::available());
}

TEST_F(ManagerTest, ResumesAPartialFile) {
  const std::string& body = model_body();
  write_file(part_file(), body.substr(0, 4 * kMiB));
  auto m = manager();
  Reports reports;
  ASSERT_TRUE(m->download_now("tiny:1", recorder(reports)));
  // The resumed request starts at the length of the part file: 4 times 1048576 is 4194304.
  EXPECT_EQ(server_.ranges(), std::vector<std::string>{"bytes=4194304-"});
  EXPECT_EQ(read_file(final_file()), body);
  ASSERT_FALSE(reports.all().empty());
  // Bytes kept from the earlier attempt count as downloaded, so the progress begins at 4 MB and
  // the total is still the whole file.
  EXPECT_EQ(reports.all().front().downloaded_bytes, 4 * kMiB);
  EXPECT_EQ(reports.all().front().total_bytes, body.size());
}

TEST_F(ManagerTest, ServerIgnoringRangeStartsOver) {
  // The filler differs from the real body, so keeping these bytes and appending the answer would
  // show in the comparison below.
  write_file(part_file(), std::string(4 * kMiB, 'x'));
  server_.set(Server::Mode::ignore_range);
  auto m = manager();
  ASSERT_TRUE(m->download_now("tiny:1", nullptr));
  EXPECT_EQ(server_.ranges(), std::vector<std::string>{"bytes=4194304-"});
  EXPECT_EQ(read_file(final_file()), model_body());
}

// With the whole body in the part file, the range asked for begins at the very end, where the
// server has nothing left to send. The attempt fails with 416, and dropping the part file is what
// lets the second attempt start from zero and succeed.
TEST_F(ManagerTest, RangeNotSatisfiableDropsThePartialFile) {
  write_file(part_file(), model_body());  // whole, but never renamed
  auto m = manager();
  auto failed = m->download_now("tiny:1", nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Download failed with status: 416 Range Not Satisfiable");
  EXPECT_FALSE(fs::exists(final_file()));
  // Kept, every later attempt would meet the same answer.
  EXPECT_FALSE(fs::exists(part_file()));
  ASSERT_TRUE(m->download_now("tiny:1", nullptr));
  EXPECT_EQ(read_file(final_file()), model_body());
}

// The server goes away at 95 % of the file: that is never a finished model,
// and the next download resumes where it stopped.
TEST_F(ManagerTest, ConnectionClosedMidBodyIsNeverComplete) {
  // Dividing before multiplying rounds down, so the cut is at or just under 95 percent. That is
  // above the 90 percent at which the size window would accept a file, so size alone must not
  // decide that a transfer is complete.
  const std::size_t cut = model_body().size() / 100 * 95;
  server_.set(Server::Mode::close_after, model_body(), cut);
  auto m = manager();
  auto failed = m->download_now("tiny:1", nullptr);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Stream interrupted - Network unstable: ")) << failed.error();
  EXPECT_EQ(m->get_model_info("tiny:1")->status, ModelStatus::error("Stream interrupted - Network unstable"));
  EXPECT_FALSE(fs::exists(final_file()));
  const auto kept = fs::file_size(part_file());
  EXPECT_GT(kept, 0u);
  // How much reached the disk before the connection closed can vary, so the test accepts a range
  // here and resumes from the size it found.
  EXPECT_LE(kept, cut);
  // The error status belongs to the attempt, not to the disk: a rescan finds no file under the
  // model's name and replaces it with not downloaded.
  m->scan_models_now();
  EXPECT_EQ(m->get_model_info("tiny:1")->status, ModelStatus::not_downloaded());

  server_.set(Server::Mode::honour);
  ASSERT_TRUE(m->download_now("tiny:1", nullptr));
  EXPECT_EQ(server_.ranges().back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(read_file(final_file()), model_body());
}

// A transfer that breaks off after its headers is told apart by what went
// wrong; the partial file keeps what arrived.
TEST_F(ManagerTest, BrokenOffTransfersAreClassified) {
  struct Case {
    const char* what;
    bool released;                          // the server ends the body early instead of going quiet
    std::chrono::milliseconds whole_limit;  // the time limit of the whole transfer
    std::string category;
  };
  // In the first case the server ends the body early, long before the 120 seconds are up. In the
  // second it stays quiet and the limit of 3 seconds on the whole transfer ends the wait.
  const Case cases[] = {
      {"chunked body cut", true, std::chrono::seconds(120), "Stream interrupted - Network unstable"},
      {"whole transfer limit", false, std::chrono::seconds(3), "Connection timeout - Check your internet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // These hide the fixture's folder and server in purpose: a case must not find the other's part
    // file or server mode.
    TempDir temp;
    Server server;
    server.set(Server::Mode::stall_after, model_body(), 64 * 1024);
    // Released before the request is made, so the server ends the body without holding the
    // connection first.
    if (c.released) server.release();
    auto limits = test_limits();
    limits.whole_transfer = c.whole_limit;
    // Kept well above the 3 seconds of the second case; a shorter stall limit would fire first and
    // give a different error.
    limits.stall = std::chrono::seconds(60);
    const fs::path dir = temp / "models";
    auto m = mm::ModelManager::new_with_models_dir(dir, {test_model("tiny:1", "tiny.gguf", server.url())}, limits);
    m->scan_models_now();
    auto failed = m->download_now("tiny:1", nullptr);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(c.category + ": ")) << failed.error();
    // The 2 stands for the colon and the space after the category.
    EXPECT_GT(failed.error().size(), c.category.size() + 2);  // the client's own words follow
    EXPECT_EQ(m->get_model_info("tiny:1")->status, ModelStatus::error(c.category));
    // Everything sent before the break is kept, exactly 65536 bytes, ready to be resumed.
    EXPECT_EQ(read_file(dir / "tiny.gguf.part"), model_body().substr(0, 64 * 1024));
    EXPECT_FALSE(fs::exists(dir / "tiny.gguf"));
    EXPECT_FALSE(m->is_downloading("tiny:1"));
  }
}

// Any 2xx answer other than 206 is the whole file.
TEST_F(ManagerTest, OtherSuccessStatusesAreTheWholeFile) {
  // Both codes must be handled alike, although a part file exists and the request therefore asks
  // for a range.
  for (int status : {200, 203}) {
    SCOPED_TRACE(status);
    TempDir temp;
    Server server;
    server.set(Server::Mode::ignore_range);
    server.answer_with(status);
    const fs::path dir = temp / "models";
    auto m = mm::ModelManager::new_with_models_dir(dir, {test_model("tiny:1", "tiny.gguf", server.url())},
                                                   test_limits());
    m->scan_models_now();
    // Written after the scan, just before the download. If the answer were appended to these 12
    // bytes, the finished file would not match the body.
    write_file(dir / "tiny.gguf.part", "GGUF partial");
    auto done = m->download_now("tiny:1", nullptr);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(dir / "tiny.gguf"), model_body());
    EXPECT_EQ(m->get_model_info("tiny:1")->status, ModelStatus::available());
  }
}

TEST_F(ManagerTest, StallEndsAsATimeout) {
  server_.set(Server::Mode::stall_after, model_body(), kMiB);
  auto limits = test_limits();
  // Far below the usual limit so that the test is quick. The error text is fixed and does not
  // follow this value.
  limits.stall = std::chrono::milliseconds(800);
  auto m = manager({}, limits);
  auto failed = m->download_now("tiny:1", nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Download timeout - No data received for 30 seconds");
  EXPECT_EQ(m->get_model_info("tiny:1")->status, ModelStatus::error("Download timeout - No data received for 30 seconds"));
  EXPECT_FALSE(fs::exists(final_file()));
  // A stalled transfer keeps its part file, unlike one whose content failed the check.
  EXPECT_TRUE(fs::exists(part_file()));
  EXPECT_FALSE(m->is_downloading("tiny:1"));
}

TEST_F(ManagerTest, WrongMagicIsRemoved) {
  // The letter X has the byte value 88, which is where the four numbers in the expected message
  // come from.
  std::string body = model_body();
  body.replace(0, 4, "XXXX");
  server_.set(Server::Mode::honour, body);
  auto m = manager();
  auto failed = m->download_now("tiny:1", nullptr);
  ASSERT_FALSE(failed);
  const std::string check = "Invalid model file: magic number [88, 88, 88, 88] doesn't match GGUF/GGML";
  EXPECT_EQ(failed.error(), "File validation failed: " + check);
  EXPECT_EQ(m->get_model_info("tiny:1")->status, ModelStatus::error("Validation failed: " + check));
  EXPECT_FALSE(fs::exists(final_file()));
  EXPECT_FALSE(fs::exists(part_file()));
}

TEST_F(ManagerTest, PinnedDigestIsChecked) {
  auto pinned = test_model("pinned:1", "pinned.gguf", server_.url());
  pinned.sha256 = std::string(64, '0');
  auto m = manager({pinned});
  auto failed = m->download_now("pinned:1", nullptr);
  ASSERT_FALSE(failed);
  // Just the prefix is compared, so the description of the mismatch may change freely.
  EXPECT_TRUE(failed.error().starts_with("File validation failed: ")) << failed.error();
  EXPECT_FALSE(fs::exists(dir() / "pinned.gguf"));

  write_file(temp_ / "body", model_body());
  // The digest is computed from the test body instead of being written down, so it stays right
  // when model_body() changes.
  auto digest = app_lib::common::download::sha256_file(temp_ / "body");
  ASSERT_TRUE(digest);
  pinned.sha256 = *digest;
  pinned.exact_size = model_body().size();
  // The first manager received its own copy of the entry, so the changed digest and size take
  // effect only in a new one.
  auto good = manager({pinned});
  ASSERT_TRUE(good->download_now("pinned:1", nullptr));
  EXPECT_EQ(read_file(dir() / "pinned.gguf"), model_body());
}

// The download is held after its first megabyte; the cancellation is asked
// from the first progress report.
TEST_F(ManagerTest, CancellationKeepsThePartialFile) {
  server_.set(Server::Mode::gated, model_body(), kMiB);
  auto m = manager();
  std::atomic<bool> asked{false};
  auto failed = m->download_now("tiny:1", [&](const mm::DownloadProgress& p) {
    // The opening report at 0 bytes is passed over, so some data has arrived when the cancellation
    // is asked for. The exchange lets one report ask and makes later ones do nothing.
    if (p.downloaded_bytes > 0 && !asked.exchange(true)) m->request_cancel("tiny:1");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "CANCELLED: Download cancelled by user");
  // Cancelling is the user's choice and not a failure, so the model goes back to not downloaded
  // instead of showing an error.
  EXPECT_EQ(m->get_model_info("tiny:1")->status, ModelStatus::not_downloaded());
  EXPECT_FALSE(fs::exists(final_file()));
  EXPECT_TRUE(fs::exists(part_file()));
  EXPECT_FALSE(m->is_downloading("tiny:1"));
}

// A cancellation is not lost when another download starts before the
// cancelled one has looked at it.
TEST_F(ManagerTest, CancellationSurvivesAnotherDownloadStarting) {
  server_.set(Server::Mode::gated, model_body(), kMiB);
  // This file is already complete, so its download needs nothing from the server, which is holding
  // back the other transfer.
  sparse_file(dir() / "other.gguf", 10 * kMiB);
  auto m = manager({test_model("other:1", "other.gguf", server_.url())});
  std::atomic<bool> started{false};
  std::optional<std::expected<void, std::string>> result;
  std::atomic<bool> ended{false};
  // The call blocks until the download ends, so it gets its own thread while the test thread
  // cancels it and starts the other one.
  std::thread download([&] {
    result = m->download_now("tiny:1", [&](const mm::DownloadProgress& p) {
      if (p.downloaded_bytes > 0) started = true;
    });
    // Without this flag the wait below would go on forever if the download failed before its first
    // bytes.
    ended = true;
  });
  while (!started && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  m->request_cancel("tiny:1");
  // An expectation that carries on, not an assertion: returning from the test here would destroy a
  // thread that has not been joined, which terminates the program.
  EXPECT_TRUE(m->download_now("other:1", nullptr));  // starts and ends while tiny:1 is held
  // The result is a plain variable written by the other thread, so it may be read only after the
  // join.
  download.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), "CANCELLED: Download cancelled by user");
  EXPECT_FALSE(fs::exists(final_file()));
}

TEST_F(ManagerTest, OneDownloadPerModelAndOnlyCatalogueNames) {
  server_.set(Server::Mode::gated, model_body(), kMiB);
  auto m = manager();
  std::atomic<bool> started{false};
  std::optional<std::expected<void, std::string>> first;
  std::atomic<bool> ended{false};
  std::thread download([&] {
    first = m->download_now("tiny:1", [&](const mm::DownloadProgress& p) {
      if (p.downloaded_bytes > 0) started = true;
    });
    ended = true;
  });
  while (!started && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The gate keeps the first transfer unfinished, so this call meets it in progress and is turned
  // away at once instead of waiting for it.
  auto second = m->download_now("tiny:1", nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Download already in progress");
  EXPECT_TRUE(m->is_downloading("tiny:1"));
  // The gate must open before the join, or the first download would still be waiting for the rest
  // of its body.
  server_.release();
  download.join();
  ASSERT_TRUE(first && *first) << (first ? first->error() : "");
  EXPECT_EQ(read_file(final_file()), model_body());
  // The refused call did not reach the server.
  EXPECT_EQ(server_.requests(), 1);

  // Near misses of the real name: a path in front, the tag missing, other letter case, and the
  // file name. A lookup that was loose in one of these ways would let a name through.
  for (std::string name : {"../tiny:1", "tiny", "TINY:1", "tiny.gguf"}) {
    auto unknown = m->download_now(name, nullptr);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Unknown model: " + name);
    EXPECT_EQ(m->delete_now(name).error(), "Unknown model: " + name);
  }
}

TEST_F(ManagerTest, DeleteRemovesTheFileAndItsLeftovers) {
  sparse_file(final_file(), 10 * kMiB);
  auto m = manager();
  EXPECT_EQ(m->get_model_info("tiny:1")->status, ModelStatus::available());
  // Deleting updates the status by itself; no scan comes between this call and the check two lines
  // on.
  ASSERT_TRUE(m->delete_now("tiny:1"));
  EXPECT_FALSE(fs::exists(final_file()));
  EXPECT_EQ(m->get_model_info("tiny:1")->status, ModelStatus::not_downloaded());
  write_file(part_file(), "GGUF");
  // A part file alone is enough to delete, so the call succeeds although the final file is already
  // gone.
  ASSERT_TRUE(m->delete_now("tiny:1"));
  EXPECT_FALSE(fs::exists(part_file()));
}

TEST_F(ManagerTest, OversizedFileIsReplaced) {
  sparse_file(final_file(), 12 * kMiB);
  auto m = manager();
  // 12 MB is above the upper end of 11 for a 10 MB model. The status still names the minimum, 9,
  // as its second figure.
  EXPECT_EQ(m->get_model_info("tiny:1")->status, ModelStatus::corrupted(12, 9));
  ASSERT_TRUE(m->download_now("tiny:1", nullptr));
  // The oversized file is not taken as a start to resume from; the request asks for the whole
  // body.
  EXPECT_EQ(server_.ranges(), std::vector<std::string>{""});
  EXPECT_EQ(read_file(final_file()), model_body());
}

TEST_F(ManagerTest, JsonForms) {
  // The values are given by position, so a changed order of fields in ModelInfo would show in the
  // text below.
  mm::ModelInfo info{"m", "M", ModelStatus::downloading(42), "/x/m.gguf", 10, 32768, "d", "m.gguf"};
  auto json = info.to_json();
  ASSERT_TRUE(json);
  // The whole text is compared because it fixes the key names and their order along with the
  // values.
  EXPECT_EQ(json->dump(),
            R"({"name":"m","display_name":"M","status":{"type":"downloading","progress":42},"path":"/x/m.gguf",)"
            R"("size_mb":10,"context_size":32768,"description":"d","gguf_file":"m.gguf"})");
  EXPECT_EQ(ModelStatus::corrupted(3, 9).to_json().dump(), R"({"type":"corrupted","file_size":3,"expected_min_size":9})");
  EXPECT_EQ(ModelStatus::error("x").to_json().dump(), R"({"type":"error","message":"x"})");
  // The byte 0xff cannot occur in UTF-8, so this path has no JSON text form and the conversion
  // gives an error instead of altering the path.
  info.path = std::string("/x/\xff.gguf");
  EXPECT_FALSE(info.to_json());
  // 300 of 100 bytes would be 300 percent; the value stops at 255 and not at 100. With an unknown
  // total of 0 there is no division and the percentage is 0.
  EXPECT_EQ(mm::DownloadProgress::at(300, 100, 0).percent, 255);
  EXPECT_EQ(mm::DownloadProgress::at(5, 0, 0).percent, 0);
}

}  // namespace
}  // namespace model_manager_test
