/*
 * Fetches the release manifest, downloads the package it names and hands verified bytes to the
 * folder swap, with failures returned as text. check, download and install each begin with
 * configured(), and the last two may dereference key_ only because that call has passed. The
 * Release from check carries the url, size and signature that download uses, and install takes the
 * same Release again with the downloaded bytes. Configuration and key are set at construction; no
 * state is kept between calls.
 */
#include "updates/updater.h"

#include <charconv>
#include <format>
#include <system_error>

#include <unistd.h>

#include "common/http_status.h"
#include "common/version.h"
#include "shell/app_config_tables.h"
#include "updates/minisign.h"
#include "updates/package.h"

namespace app_lib::updates {

namespace fs = std::filesystem;
namespace http = common::http;

UpdaterConfig default_updater_config() {
  UpdaterConfig config;
  const auto settings = shell::app_config::updater_settings();
  config.endpoint = std::string(settings.endpoint);
  config.pubkey = std::string(settings.pubkey);
  config.pubkey_is_placeholder = settings.pubkey_is_placeholder;
  config.current_version = std::string(common::kAppVersion);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    config.executable_name = exe.filename().string();
    // install_root stays empty unless the marker sits beside the executable, so a copy run from a
    // folder without it can download a package but install refuses it.
    if (fs::exists(exe.parent_path() / kInstallMarker, ec)) config.install_root = exe.parent_path();
  }
  return config;
}

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {
  if (!config_.pubkey_is_placeholder && !config_.pubkey.empty()) {
    // A key that does not parse is no error here: key_ stays empty and configured() reports it on
    // use.
    if (auto key = minisign::parse_public_key_base64(config_.pubkey)) key_ = *key;
  }
}

std::expected<void, std::string> Updater::configured() const {
  if (config_.endpoint.empty() || config_.pubkey.empty() || config_.pubkey_is_placeholder) {
    return std::unexpected(std::string(kNotConfigured));
  }
  if (!key_) return std::unexpected(std::string("the updater's public key is not a minisign key"));
  if (!config_.endpoint.starts_with("https://")) {
    return std::unexpected(std::format("the update endpoint must use https: {:?}", config_.endpoint));
  }
  return {};
}

boost::asio::awaitable<std::expected<std::optional<Release>, std::string>> Updater::check() const {
  if (auto ok = configured(); !ok) co_return std::unexpected(ok.error());
  http::Request request;
  request.url = config_.endpoint;
  request.timeout = config_.timeout;
  request.max_body_bytes = kMaxManifestBytes;
  request.headers.push_back({"Accept", "application/json"});
  // Release hosting often redirects; the client only follows https to https.
  request.follow_redirects = true;
  request.max_redirects = 5;
  const http::Client client(config_.client);
  auto response = co_await client.fetch(std::move(request));
  if (!response) co_return std::unexpected("could not reach the update server: " + response.error().message);
  // 204 means there is nothing newer: a success with an empty optional, while a status other than
  // this and 200 is an error.
  if (response->status == 204) co_return std::optional<Release>{};
  if (response->status != 200) {
    co_return std::unexpected(std::format("the update server answered {} {}", response->status,
                                          common::http::reason_phrase(response->status)));
  }
  // Headers can arrive well and the body still fail, so a 200 alone does not make response->body
  // complete; parsing waits until this is ruled out.
  if (response->body_error) {
    if (response->body_error->kind == http::ErrorKind::too_large) {
      co_return std::unexpected(std::format("the update manifest is larger than {} bytes", kMaxManifestBytes));
    }
    co_return std::unexpected("could not read the update manifest: " + response->body_error->message);
  }
  co_return newer_release(response->body, config_.current_version, config_.target);
}

boost::asio::awaitable<std::expected<Downloaded, std::string>> Updater::download(const Release& release,
                                                                                 OnChunk on_chunk) const {
  if (auto ok = configured(); !ok) co_return std::unexpected(ok.error());
  if (!release.url.starts_with("https://")) {
    co_return std::unexpected(std::format("the update download address must use https: {:?}", release.url));
  }
  std::uint64_t cap = config_.max_package_bytes;
  // The manifest's size can only lower the limit: with a maximum of 1 GiB and a size of 5,000,000
  // the cap is 5,000,000, while a size of 0 counts as not given.
  if (release.size && *release.size > 0) cap = std::min(cap, *release.size);
  std::optional<std::uint64_t> announced;
  std::string too_large;
  Downloaded out;

  // The callbacks below write to announced, too_large and out by reference; these live in the
  // coroutine frame, which stays alive while fetch is awaited.
  http::Request request;
  request.url = release.url;
  request.timeout = std::chrono::milliseconds(0);
  request.stall_limit = config_.download_stall;
  request.follow_redirects = true;
  request.max_redirects = 5;
  request.on_headers = [&](int status, const http::Headers& headers) -> std::expected<void, std::string> {
    if (status != 200) {
      return std::unexpected(std::format("the update server answered {} {}", status, common::http::reason_phrase(status)));
    }
    if (auto length = http::find_header(headers, "Content-Length")) {
      std::uint64_t value = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
      if (ec == std::errc() && end == length->data() + length->size()) {
        announced = value;
        if (value > cap) {
          return std::unexpected(std::format("the update package is larger than allowed ({} bytes, at most {})", value, cap));
        }
      }
    }
    return {};
  };
  // The length header may be absent or untrue, so the running total is tested before each append
  // and out.bytes does not grow past cap.
  request.on_body = [&](std::string_view piece) {
    if (out.bytes.size() + piece.size() > cap || (announced && out.bytes.size() + piece.size() > *announced)) {
      too_large = std::format("the update package is larger than allowed (at most {} bytes)",
                              announced ? std::min(cap, *announced) : cap);
      return false;
    }
    out.bytes.insert(out.bytes.end(), piece.begin(), piece.end());
    if (on_chunk) on_chunk(piece.size(), announced);
    return true;
  };
  const http::Client client(config_.client);
  auto response = co_await client.fetch(std::move(request));
  // Tested before the response: on_body has refused a piece, and whatever outcome fetch gives for
  // that, the caller gets the size message.
  if (!too_large.empty()) co_return std::unexpected(too_large);
  if (!response) {
    // A refusal of ours (status, size) is already a whole sentence.
    if (response.error().kind == http::ErrorKind::rejected) co_return std::unexpected(response.error().message);
    co_return std::unexpected("could not download the update: " + response.error().message);
  }
  if (response->body_error) co_return std::unexpected("could not download the update: " + response->body_error->message);
  // The cap catches only extra bytes; this catches too few. With a size of 1000, 1001 bytes fail
  // above and 999 fail here.
  if (release.size && *release.size > 0 && out.bytes.size() != *release.size) {
    co_return std::unexpected(std::format("the update package has {} bytes, not the {} the manifest announced",
                                          out.bytes.size(), *release.size));
  }
  // Nothing is returned until the signature over the entire package matches, but on_chunk has by
  // then reported the pieces, so progress reaching the end does not mean success.
  if (auto verified = minisign::verify_base64(*key_, release.signature, out.bytes); !verified) {
    co_return std::unexpected(verified.error());
  }
  co_return out;
}

std::expected<void, std::string> Updater::install(const Release& release, const std::vector<unsigned char>& bytes) const {
  if (auto ok = configured(); !ok) return std::unexpected(ok.error());
  // Kept bytes were verified when downloaded; checking again costs little
  // and keeps unverified bytes from ever reaching the disk.
  if (auto verified = minisign::verify_base64(*key_, release.signature, bytes); !verified) {
    return std::unexpected(verified.error());
  }
  if (config_.install_root.empty()) {
    return std::unexpected(std::string("this copy of Fennelstow does not run from an install folder that updates can replace"));
  }
  package::InstallOptions options;
  options.required_file = config_.executable_name;
  return package::install(bytes, config_.install_root, options);
}

}  // namespace app_lib::updates
