// libcurl's and OpenSSL's heaps go through the wiping allocator: a key
// that passed through libcurl's buffers is gone from every block before the
// block is handed back.
#include "common/library_memory.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>

#include <atomic>
#include <string>

#include "common/http_client.h"
#include "profile/support.h"

namespace {

namespace memory = app_lib::common::library_memory;
namespace http = app_lib::common::http;

// As the application does first thing in main: before anything in this
// process touches either library.
const std::expected<void, std::string> kRouted = memory::route();

constexpr std::string_view kKey = "sk-wipe-test-4f1c9e0b7a2d6e8f3b5c1d9a";

std::atomic<int> blocks_with_key_before_wipe{0};
std::atomic<int> blocks_with_key_after_wipe{0};
std::atomic<int> blocks_not_zero_after_wipe{0};

void watch(memory::Library library, const void* block, std::size_t size, bool wiped) {
  if (library != memory::Library::curl) return;
  const bool holds_key = ::memmem(block, size, kKey.data(), kKey.size()) != nullptr;
  if (!wiped) {
    if (holds_key) ++blocks_with_key_before_wipe;
    return;
  }
  if (holds_key) ++blocks_with_key_after_wipe;
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) {
      ++blocks_not_zero_after_wipe;
      break;
    }
  }
}

TEST(LibraryMemory, RoutingIsActiveForBothLibraries) {
  ASSERT_TRUE(kRouted) << kRouted.error();
  // A second call answers the first outcome and changes nothing.
  EXPECT_TRUE(memory::route());

  const memory::Counts before = memory::counts();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ASSERT_NE(context, nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ASSERT_EQ(EVP_DigestInit_ex(context, EVP_sha256(), nullptr), 1);
  ASSERT_EQ(EVP_DigestUpdate(context, kKey.data(), kKey.size()), 1);
  ASSERT_EQ(EVP_DigestFinal_ex(context, digest, &length), 1);
  EVP_MD_CTX_free(context);
  const memory::Counts after = memory::counts();
  EXPECT_GT(after.openssl_allocations, before.openssl_allocations);
  EXPECT_GT(after.openssl_releases, before.openssl_releases);
}

TEST(LibraryMemory, AKeySentInAHeaderIsWipedFromLibcurlsBlocks) {
  ASSERT_TRUE(kRouted) << kRouted.error();
  app_lib::profile_testing::LoopbackServer server(
      [](const httplib::Request&, httplib::Response& response) { response.set_content("{}", "application/json"); });
  ASSERT_TRUE(server.bound());

  const memory::Counts before = memory::counts();
  memory::set_release_observer(watch);
  {
    http::Request request{.url = server.base() + "/echo"};
    request.headers.push_back({"Authorization", "Bearer " + std::string(kKey)});
    request.direct = true;
    auto response = http::perform(request);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
  }
  memory::set_release_observer(nullptr);
  const memory::Counts after = memory::counts();

  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_GT(after.curl_allocations, before.curl_allocations);
  EXPECT_GT(after.curl_releases, before.curl_releases);
  // The key did live in libcurl's heap (its header list and request
  // buffer), and every such block was zero before it was released.
  EXPECT_GT(blocks_with_key_before_wipe.load(), 0);
  EXPECT_EQ(blocks_with_key_after_wipe.load(), 0);
  EXPECT_EQ(blocks_not_zero_after_wipe.load(), 0);
}

}  // namespace
