// The resumable model download against a scripted loopback server.
#include "common/file_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "scripted_server.h"
#include "support/temp_dir.h"

namespace app_lib::common::download {
namespace {

using namespace std::chrono_literals;
using download_testing::plain;
using download_testing::Reply;
using download_testing::ScriptedServer;
using download_testing::SeenRequest;
namespace fs = std::filesystem;

using TempDir = fennelstow_test::TempDir;

// Makes repeatable text whose letters step by 7 modulo 26: a, h, o, v, c and so on, with a period
// of 26. Since 1200 % 26 is 4, the byte at offset 1200 is 'c' and not 'a', so a tail written at
// the wrong offset shows up in a comparison.
std::string content(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
  return text;
}

// Replaces whatever the file held. The stream closes on return, so the bytes are on disk before a
// fetch inspects the path.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A file that cannot be opened reads as empty text, so tests that care whether the file exists ask
// the file system instead.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The range text goes out exactly as given and is not checked against the body. Content-Length
// counts only the part sent: 3800 for bytes 1200-4999 of 5000.
Reply partial_reply(std::string_view body, std::string range) {
  Reply reply = plain(206, "Partial Content", std::string(body), "Content-Range: " + range + "\r\n");
  return reply;
}

constexpr std::size_t kSize = 5000;
// At namespace scope, so the server scripts can use it without capturing it.
const std::string kBody = content(kSize);

// Declare it before the server in a test: locals are destroyed in reverse, so the server's thread
// is joined before the folder and anything a script captured from here go away. Inside, the folder
// must come before the path that is built from it.
struct Fixture {
  TempDir dir;
  fs::path partial = dir.path() / "model.bin.partial";
  // Each call builds a fresh request for the same partial path, so two fetches in one test share
  // nothing but the file on disk.
  Request request(const ScriptedServer& server) const {
    Request r{.url = server.url(), .partial = partial};
    r.expected_size = kSize;
    r.direct = true;
    return r;
  }
};

TEST(FileDownload, FullAnswerWritesTheWholeFileAndChecksItsDigest) {
  const mode_t old_mask = ::umask(022);
  // The mask belongs to the whole process, and a failed ASSERT returns early, so a destructor puts
  // it back on every way out. With 022 a file created as 0666 would come out as 0644, which the
  // permission check below would catch.
  struct RestoreMask {
    mode_t mask;
    ~RestoreMask() { ::umask(mask); }
  } restore{old_mask};
  Fixture f;
  ScriptedServer server([](const SeenRequest&, std::size_t) { return plain(200, "OK", kBody); });
  auto request = f.request(server);
  // The expected digest comes from hashing a separate copy of the body with the same function, so
  // this shows that the download agrees with it. The function itself is held to a known value in
  // the last test.
  request.sha256 = sha256_file([&] {
                     write_file(f.dir.path() / "reference", kBody);
                     return f.dir.path() / "reference";
                   }())
                       .value();
  std::vector<Progress> seen;
  request.on_progress = [&](const Progress& p) { seen.push_back(p); };
  auto done = fetch(request);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->size, kSize);
  EXPECT_FALSE(done->resumed);
  EXPECT_EQ(read_file(f.partial), kBody);
  // Models live in the user's private data folder: the file is the user's alone
  // even under a permissive file-creation mask.
  EXPECT_EQ(fs::status(f.partial).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().downloaded, kSize);
  EXPECT_EQ(seen.back().total, kSize);
  ASSERT_EQ(server.requests().size(), 1u);
  // With no partial file there is nothing to continue, so the request must ask for the whole body.
  EXPECT_FALSE(server.requests()[0].range);
}

TEST(FileDownload, PartialFileIsContinuedWithARangeRequest) {
  Fixture f;
  write_file(f.partial, kBody.substr(0, 1200));
  ScriptedServer server([](const SeenRequest&, std::size_t) {
    // The end of a byte range is inclusive, hence kSize - 1: 1200-4999 is 3800 bytes, which with
    // the 1200 already stored make 5000.
    return partial_reply(kBody.substr(1200), std::format("bytes 1200-{}/{}", kSize - 1, kSize));
  });
  auto request = f.request(server);
  std::vector<Progress> seen;
  request.on_progress = [&](const Progress& p) { seen.push_back(p); };
  auto done = fetch(request);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(done->resumed);
  EXPECT_EQ(read_file(f.partial), kBody);
  EXPECT_EQ(server.requests()[0].range, "bytes=1200-");
  ASSERT_FALSE(seen.empty());
  // Progress counts from the bytes already on disk, not from zero, so a resumed download never
  // appears to jump back.
  EXPECT_EQ(seen.front().downloaded, 1200u);
  EXPECT_EQ(seen.front().resumed_from, 1200u);
  EXPECT_EQ(seen.back().downloaded, kSize);
}

TEST(FileDownload, ServerThatIgnoresRangeStartsTheFileOver) {
  Fixture f;
  // The body has only lowercase letters, so any 'X' left from the old file would show that the 200
  // answer was appended or written over it without a clean start.
  write_file(f.partial, std::string(1200, 'X'));
  ScriptedServer server([](const SeenRequest&, std::size_t) { return plain(200, "OK", kBody); });
  auto done = fetch(f.request(server));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_FALSE(done->resumed);
  EXPECT_EQ(read_file(f.partial), kBody);
  EXPECT_EQ(server.requests()[0].range, "bytes=1200-");
}

TEST(FileDownload, LongerPartialFileIsFetchedAgainWithoutRange) {
  Fixture f;
  // At 5003 bytes the file is past the expected 5000 and cannot be a beginning of it, so no Range
  // is sent. The new body must also replace the file entirely, or three stale bytes would remain
  // at its end.
  write_file(f.partial, std::string(kSize + 3, 'X'));
  ScriptedServer server([](const SeenRequest&, std::size_t) { return plain(200, "OK", kBody); });
  auto done = fetch(f.request(server));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(read_file(f.partial), kBody);
  EXPECT_FALSE(server.requests()[0].range);
}

TEST(FileDownload, CompletePartialFileNeedsNoRequest) {
  Fixture f;
  write_file(f.partial, kBody);
  // Any request would get a 500 and fail the fetch, so success proves that the file's size was
  // enough. No digest is set here.
  ScriptedServer server([](const SeenRequest&, std::size_t) { return plain(500, "Internal Server Error", ""); });
  auto done = fetch(f.request(server));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->size, kSize);
  EXPECT_TRUE(server.requests().empty());
}

// The server's total agrees with the expected size, yet a 416 is still an error: the 1200 stored
// bytes are neither accepted as complete nor thrown away, and a later run can continue from them.
TEST(FileDownload, RangeNotSatisfiableIsAStatusErrorAndKeepsThePartialFile) {
  Fixture f;
  write_file(f.partial, kBody.substr(0, 1200));
  ScriptedServer server([](const SeenRequest&, std::size_t) {
    return plain(416, "Range Not Satisfiable", "", std::format("Content-Range: bytes */{}\r\n", kSize));
  });
  auto done = fetch(f.request(server));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::http_status);
  EXPECT_EQ(done.error().status, 416);
  EXPECT_EQ(read_file(f.partial), kBody.substr(0, 1200));
}

// Which statuses a request takes, with the options that widen or narrow
// them; the partial file is untouched by every refusal.
TEST(FileDownload, StatusesTakenAndRefused) {
  // Rows are filled by position, so a new field in the middle shifts every row below. The status
  // is non-zero only for plain status refusals; answers judged malformed or of the wrong type
  // report 0 and explain themselves in the text.
  struct Case {
    const char* what;
    Reply reply;
    bool full_only = false;
    bool any_success = false;
    bool check_unsatisfied = false;
    std::optional<ErrorKind> kind;  // none: the whole file is written
    std::string text{};
    int status = 0;
  };
  // The unsatisfied form has a star where the range would be and carries only the total, here
  // 5000, which is what a checked 416 is compared with.
  const std::string unsatisfied = std::format("Content-Range: bytes */{}\r\n", kSize);
  const Case cases[] = {
      {"203 taken as whole", plain(203, "Non-Authoritative Information", kBody), false, true, false, std::nullopt, "",
       0},
      {"203 refused", plain(203, "Non-Authoritative Information", kBody), false, false, false, ErrorKind::http_status,
       "server answered 203 Non-Authoritative Information", 203},
      {"full only: 206", partial_reply(kBody.substr(1200), std::format("bytes 1200-{}/{}", kSize - 1, kSize)), true,
       false, false, ErrorKind::bad_response, "Expected full 200 response, received 206 Partial Content", 0},
      {"full only: 404", plain(404, "Not Found", ""), true, false, false, ErrorKind::bad_response,
       "Expected full 200 response, received 404 Not Found", 0},
      {"full only: 203", plain(203, "Non-Authoritative Information", kBody), true, true, false,
       ErrorKind::bad_response, "Expected full 200 response, received 203 Non-Authoritative Information", 0},
      {"416 agreeing", plain(416, "Range Not Satisfiable", "", unsatisfied), false, false, true,
       ErrorKind::http_status, "server answered 416 Range Not Satisfiable", 416},
      {"416 unchecked", plain(416, "Range Not Satisfiable", ""), false, false, false, ErrorKind::http_status,
       "server answered 416 Range Not Satisfiable", 416},
      {"416 without range", plain(416, "Range Not Satisfiable", ""), false, false, true, ErrorKind::bad_response,
       "416 response is missing Content-Range", 0},
      {"416 satisfied", plain(416, "Range Not Satisfiable", "", "Content-Range: bytes 0-9/5000\r\n"), false, false,
       true, ErrorKind::bad_response, "416 response has a satisfied Content-Range", 0},
      {"416 other total", plain(416, "Range Not Satisfiable", "", "Content-Range: bytes */6000\r\n"), false, false,
       true, ErrorKind::bad_response, "416 response reports 6000 total bytes, expected 5000", 0},
      {"416 not bytes", plain(416, "Range Not Satisfiable", "", "Content-Range: items */5000\r\n"), false, false, true,
       ErrorKind::bad_response, "Content-Range must use bytes: items */5000", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // Each case starts again from the same 1200 bytes with its own folder and server, so one
    // answer cannot affect the next and the request list holds this case's request first.
    write_file(f.partial, kBody.substr(0, 1200));
    ScriptedServer server([&c](const SeenRequest&, std::size_t) { return c.reply; });
    auto request = f.request(server);
    request.full_only = c.full_only;
    request.any_success = c.any_success;
    request.check_unsatisfied = c.check_unsatisfied;
    // A full-only request insists on a 200, so it must not ask for a range. The partial file is
    // there all the same, which lets the end of the loop check that no Range was sent and that the
    // refusal left the file alone.
    if (c.full_only) request.resume = false;
    auto done = fetch(request);
    if (!c.kind) {
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(read_file(f.partial), kBody);
      // An accepted 203 answers the ranged request with the whole body, so the file is started
      // over and the refusal checks below do not apply.
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, *c.kind);
    EXPECT_EQ(done.error().message, c.text);
    EXPECT_EQ(done.error().status, c.status);
    EXPECT_EQ(read_file(f.partial), kBody.substr(0, 1200));
    EXPECT_EQ(server.requests()[0].range, c.full_only ? std::nullopt : std::optional<std::string>("bytes=1200-"));
  }
}

// Each operation on the partial file fails with its own step.
TEST(FileDownload, FileOperationsFailWithTheirStep) {
  {
    SCOPED_TRACE("inspect");
    Fixture f;
    // A folder stands where the partial file should be. The first look at the path fails, so the
    // server must see no request.
    fs::create_directories(f.partial);
    ScriptedServer server([](const SeenRequest&, std::size_t) { return plain(200, "OK", kBody); });
    auto done = fetch(f.request(server));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, ErrorKind::io);
    EXPECT_EQ(done.error().step, IoStep::inspect);
    EXPECT_EQ(done.error().message, "Is a directory (os error 21)");
    EXPECT_TRUE(server.requests().empty());
  }
  {
    SCOPED_TRACE("open to continue: the partial file went away");
    Fixture f;
    write_file(f.partial, kBody.substr(0, 1200));
    // The script runs once the request has arrived, after the client has measured the file and
    // chosen its range but before it has an answer. Removing the file at that moment makes only
    // the reopening fail.
    ScriptedServer server([&f](const SeenRequest&, std::size_t) {
      fs::remove(f.partial);
      return partial_reply(kBody.substr(1200), std::format("bytes 1200-{}/{}", kSize - 1, kSize));
    });
    auto done = fetch(f.request(server));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().step, IoStep::open_append);
    EXPECT_EQ(done.error().message, "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(f.partial));  // never created by a resume
  }
  {
    SCOPED_TRACE("open to replace");
    Fixture f;
    // The same timing for a fresh download: the path is free when first inspected, and a folder
    // takes its place before the 200 arrives.
    ScriptedServer server([&f](const SeenRequest&, std::size_t) {
      fs::create_directories(f.partial);
      return plain(200, "OK", kBody);
    });
    auto done = fetch(f.request(server));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().step, IoStep::open_replace);
    EXPECT_EQ(done.error().message, "Is a directory (os error 21)");
  }
  {
    SCOPED_TRACE("inspect after the body");
    Fixture f;
    ScriptedServer server([](const SeenRequest&, std::size_t) { return plain(200, "OK", kBody); });
    auto request = f.request(server);
    request.on_progress = [&f](const Progress& p) {
      // An open file can be unlinked on POSIX systems, so the last write still succeeds and only
      // the look at the path after the body finds nothing.
      if (p.downloaded == kSize) fs::remove(f.partial);
    };
    auto done = fetch(request);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().step, IoStep::inspect_after);
    EXPECT_EQ(done.error().message, "No such file or directory (os error 2)");
  }
}

TEST(FileDownload, WrongContentRangeIsRefusedBeforeAnyByteIsWritten) {
  // The body is the correct tail in every case, so only the header can cause the refusal. The
  // ranges that parse are compared in start, end and total: 1200-5999/6000 is consistent in itself
  // but describes another file. The others fail in parsing, such as an end of twenty nines, which
  // is beyond 64 bits.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "Partial response is missing Content-Range"},
      {"bytes 1000-4999/5000", "Partial response range 1000-4999 / 5000 does not match 1200-4999 / 5000"},
      {"bytes 1200-4998/5000", "Partial response range 1200-4998 / 5000 does not match 1200-4999 / 5000"},
      {"bytes 1200-5999/6000", "Partial response range 1200-5999 / 6000 does not match 1200-4999 / 5000"},
      {"bytes=1200-4999/5000", "Content-Range must use bytes: bytes=1200-4999/5000"},
      {"bytes 5-3/10", "Content-Range start exceeds end: 5-3/10"},
      {"bytes 1-2/*", "Invalid Content-Range total: invalid digit"},
      {"bytes 1-2", "Malformed Content-Range: 1-2"},
      {"bytes 12", "Malformed Content-Range: 12"},
      {"bytes -2/5", "Invalid Content-Range start: empty text"},
      {"bytes 1-99999999999999999999/5", "Invalid Content-Range end: value too large"},
      {"bytes */5000", "Partial response has an unsatisfied Content-Range"},
  };
  for (const auto& [range, text] : cases) {
    Fixture f;
    write_file(f.partial, kBody.substr(0, 1200));
    ScriptedServer server([&range](const SeenRequest&, std::size_t) {
      return plain(206, "Partial Content", kBody.substr(1200), range ? "Content-Range: " + *range + "\r\n" : "");
    });
    auto done = fetch(f.request(server));
    ASSERT_FALSE(done) << text;
    EXPECT_EQ(done.error().kind, ErrorKind::bad_response) << text;
    EXPECT_EQ(done.error().message, text);
    // The original 1200 bytes must survive, which shows that the header is judged before the file
    // is opened for appending.
    EXPECT_EQ(read_file(f.partial), kBody.substr(0, 1200)) << text;
  }
}

TEST(FileDownload, PlusSignedNumbersAreAccepted) {
  Fixture f;
  write_file(f.partial, kBody.substr(0, 1200));
  ScriptedServer server([](const SeenRequest&, std::size_t) {
    // Each number may carry a leading plus sign; these parse to 1200, 4999 and 5000 and match the
    // range that was asked for.
    return partial_reply(kBody.substr(1200), "bytes +1200-+4999/+5000");
  });
  auto done = fetch(f.request(server));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(read_file(f.partial), kBody);
}

TEST(FileDownload, DeclaredLengthOtherThanTheExpectedSizeIsRefused) {
  Fixture f;
  // The five extra letters make Content-Length 5005, so the mismatch is known from the headers and
  // no file is created.
  ScriptedServer server([](const SeenRequest&, std::size_t) { return plain(200, "OK", kBody + "extra"); });
  auto done = fetch(f.request(server));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::bad_response);
  EXPECT_EQ(done.error().message, "Full response declared 5005 bytes, expected 5000");
  EXPECT_FALSE(fs::exists(f.partial));
}

TEST(FileDownload, UndeclaredOverlongBodyStopsAtTheExpectedSize) {
  Fixture f;
  ScriptedServer server([](const SeenRequest&, std::size_t) {
    Reply reply;
    // Without a Content-Length the body lasts until the connection closes, so the extra 100 bytes
    // can be noticed only while they arrive.
    reply.head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    reply.body = kBody + std::string(100, 'Z');
    return reply;
  });
  auto done = fetch(f.request(server));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::bad_response);
  EXPECT_EQ(done.error().message, "response exceeds its exact 5000 byte size");
  // An upper bound, since the rule is that nothing beyond byte 5000 is stored, not how much was
  // written when the excess was noticed.
  EXPECT_LE(fs::file_size(f.partial), kSize);
}

TEST(FileDownload, ShortBodyIsAnErrorAndTheNextRunContinuesIt) {
  Fixture f;
  ScriptedServer server([](const SeenRequest& seen, std::size_t index) {
    if (index == 0) {
      Reply reply = plain(200, "OK", kBody.substr(0, 3000));
      // Replaces the head made by plain(), which declared 3000, with one that promises 5000. The
      // connection then closes 2000 bytes early.
      reply.head = std::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n", kSize);
      return reply;
    }
    // Runs on the server's thread, for the second request. The range must begin at 3000, the
    // number of bytes the broken first run left behind.
    EXPECT_EQ(seen.range, "bytes=3000-");
    return partial_reply(kBody.substr(3000), std::format("bytes 3000-{}/{}", kSize - 1, kSize));
  });
  auto first = fetch(f.request(server));
  ASSERT_FALSE(first);
  // The connection ended before the announced length: the stream broke off.
  EXPECT_EQ(first.error().kind, ErrorKind::stream) << first.error().message;
  EXPECT_EQ(first.error().network, Network::receive);
  EXPECT_FALSE(first.error().timed_out);
  EXPECT_FALSE(first.error().preserve_error);
  EXPECT_EQ(read_file(f.partial), kBody.substr(0, 3000));
  auto second = fetch(f.request(server));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(second->resumed);
  EXPECT_EQ(read_file(f.partial), kBody);
}

TEST(FileDownload, ChunkedBodyThatBreaksOffIsAStreamError) {
  Fixture f;
  ScriptedServer server([](const SeenRequest&, std::size_t) {
    Reply reply;
    reply.head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n";
    // Chunk sizes are written in hexadecimal: 1000 is 3e8 and 2000 is 7d0. The second chunk
    // announces 2000 bytes but carries 10, and no closing zero-size chunk follows, so the break is
    // visible without a Content-Length. The 1000 + 10 bytes that arrived are kept.
    reply.body = std::format("{:x}\r\n{}\r\n{:x}\r\n{}", 1000, kBody.substr(0, 1000), 2000, kBody.substr(1000, 10));
    return reply;
  });
  auto done = fetch(f.request(server));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::stream) << done.error().message;
  EXPECT_EQ(done.error().network, Network::receive);
  EXPECT_EQ(read_file(f.partial), kBody.substr(0, 1010));
}

TEST(FileDownload, TimeLimitDuringTheBodyIsAStreamError) {
  Fixture f;
  ScriptedServer server([](const SeenRequest&, std::size_t) {
    Reply reply = plain(200, "OK", kBody.substr(0, 2000));
    reply.head = std::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n", kSize);
    reply.hold = true;
    return reply;
  });
  auto request = f.request(server);
  request.timeout = 300ms;
  // Far above the 300 ms total limit, so the silence after 2000 bytes cannot be reported as a
  // stall first.
  request.stall_limit = 60s;
  auto done = fetch(request);
  // The server is still holding the connection; this lets its thread finish the reply.
  server.release();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::stream) << done.error().message;
  EXPECT_TRUE(done.error().timed_out);
  EXPECT_EQ(read_file(f.partial), kBody.substr(0, 2000));
}

TEST(FileDownload, NoServerIsATransportErrorOfTheConnection) {
  Fixture f;
  int port = 0;
  {
    ScriptedServer gone([](const SeenRequest&, std::size_t) { return plain(200, "OK", ""); });
    // Takes the digits after the last colon, since the first one belongs to "http:". Leaving the
    // block destroys the server and closes its socket, so the port was valid a moment ago and now
    // has no listener.
    port = std::stoi(gone.base().substr(gone.base().rfind(':') + 1));
  }
  // Built by hand because the fixture's helper needs a live server for the address. No expected
  // size is set.
  Request request{.url = std::format("http://127.0.0.1:{}/file", port), .partial = f.partial};
  request.direct = true;
  auto done = fetch(request);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::transport);
  EXPECT_EQ(done.error().network, Network::connect);
  EXPECT_FALSE(fs::exists(f.partial));
}

TEST(FileDownload, BodyWithoutLengthEndingShortIsAnError) {
  Fixture f;
  ScriptedServer server([](const SeenRequest&, std::size_t) {
    Reply reply;
    // Closing the connection is a proper end for a body without a declared length, so the transfer
    // itself succeeds. Only the comparison of 10 stored bytes with the expected 5000 finds the
    // loss, which is why the kind is short_body and not stream.
    reply.head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    reply.body = kBody.substr(0, 10);
    return reply;
  });
  auto done = fetch(f.request(server));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::short_body);
  EXPECT_EQ(done.error().message, "stored 10 bytes, expected exactly 5000 bytes");
}

TEST(FileDownload, StalledTransferEndsAndKeepsTheBytesReceived) {
  Fixture f;
  ScriptedServer server([](const SeenRequest&, std::size_t) {
    Reply reply = plain(200, "OK", kBody.substr(0, 2000));
    reply.head = std::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n", kSize);
    reply.hold = true;
    return reply;
  });
  auto request = f.request(server);
  // Here the stall limit is the one set, so the same silent connection as in the time limit test
  // ends with its own kind of error.
  request.stall_limit = 150ms;
  auto done = fetch(request);
  server.release();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::stalled);
  EXPECT_EQ(read_file(f.partial), kBody.substr(0, 2000));
}

TEST(FileDownload, NotFoundCreatesNoFile) {
  Fixture f;
  // The 404 has a body of its own, which must not end up in the partial file.
  ScriptedServer server([](const SeenRequest&, std::size_t) { return plain(404, "Not Found", "gone"); });
  auto done = fetch(f.request(server));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::http_status);
  EXPECT_EQ(done.error().status, 404);
  EXPECT_FALSE(fs::exists(f.partial));
}

TEST(FileDownload, CancellationMidwayKeepsThePartialFile) {
  Fixture f;
  ScriptedServer server([](const SeenRequest&, std::size_t) {
    Reply reply = plain(200, "OK", kBody.substr(0, 2500));
    reply.head = std::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n", kSize);
    reply.hold = true;
    return reply;
  });
  std::atomic<bool> cancel = false;
  std::uint64_t last_seen = 0;
  auto request = f.request(server);
  request.cancelled = [&] { return cancel.load(); };
  request.on_progress = [&](const Progress& p) {
    last_seen = p.downloaded;
    // The server sends exactly 2500 bytes and then goes silent, so the flag is raised while half
    // of the body is still due. The fetch must notice it while waiting, with no further data to
    // wake it.
    if (p.downloaded >= 2500) cancel = true;
  };
  auto done = fetch(request);
  server.release();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(last_seen, 2500u);
  EXPECT_EQ(read_file(f.partial), kBody.substr(0, 2500));
}

TEST(FileDownload, CancelledBeforeStartSendsNothing) {
  Fixture f;
  ScriptedServer server([](const SeenRequest&, std::size_t) { return plain(200, "OK", kBody); });
  auto request = f.request(server);
  // Cancelled from the first time it is asked, so the fetch must ask before it connects.
  request.cancelled = [] { return true; };
  auto done = fetch(request);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::cancelled);
  EXPECT_TRUE(server.requests().empty());
}

TEST(FileDownload, DigestMismatchRemovesTheFile) {
  Fixture f;
  ScriptedServer server([](const SeenRequest&, std::size_t) { return plain(200, "OK", kBody); });
  auto request = f.request(server);
  // Has the length of a SHA-256 in hexadecimal but is not the body's digest. The download is
  // otherwise complete, and unlike a broken transfer the file is removed: its bytes are wrong, so
  // there is nothing worth continuing.
  request.sha256 = std::string(64, '0');
  auto done = fetch(request);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::digest_mismatch);
  EXPECT_FALSE(fs::exists(f.partial));
}

TEST(FileDownload, RedirectToPlainHttpIsNotFollowed) {
  Fixture f;
  // The server's port is known only after construction, so the script refers to this string and it
  // is filled in before the fetch sends anything.
  std::string target;
  ScriptedServer server([&target](const SeenRequest& seen, std::size_t) {
    if (seen.target == "/file") return plain(302, "Found", "", "Location: " + target + "\r\n");
    return plain(200, "OK", kBody);
  });
  target = server.url("/elsewhere");
  auto done = fetch(f.request(server));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::transport);
  // One request means the redirect was refused before contact; had it been followed, /elsewhere
  // would have answered with a good body.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(f.partial));
}

TEST(FileDownload, Sha256OfAKnownText) {
  TempDir dir;
  write_file(dir.path() / "abc", "abc");
  // The published SHA-256 example for "abc" ties the function to the standard, independent of any
  // download.
  EXPECT_EQ(sha256_file(dir.path() / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(sha256_file(dir.path() / "absent"));
}

}  // namespace
}  // namespace app_lib::common::download
