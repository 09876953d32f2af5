/*
 * Turns a small JSON document into a TestConfig and lays its values over a Services value. Each
 * key passes a size-limited strict parse and then its own check from a table, so a parsed
 * configuration holds only strings that passed. apply_test_config edits the services it is given
 * and replaces some callbacks with ones that carry copies of the configured options, while
 * configure_engines puts the same speech options into the engines' own defaults. An absent host
 * leaves the default in place, but the switch to direct connections is made whether or not a
 * member is set.
 */
#include "harness/test_config.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <format>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json.h"
#include "parakeet_engine/catalogue.h"
#include "parakeet_engine/parakeet_engine.h"
#include "runtime/blocking.h"
#include "shell/opener.h"
#include "summary/nearai/attest.h"
#include "summary/nearai/evidence/collateral.h"
#include "summary/summary_engine/model_manager.h"
#include "summary/summary_engine/models.h"
#include "updates/minisign_format.h"
#include "whisper_engine/commands.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::harness {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Also handed to the strict parser as its limit. read_test_config reads up to one byte more than
// this, so a longer file reaches the parser as 65537 bytes and can be told from one that just
// fits.
constexpr std::size_t kMaxConfigBytes = 64 * 1024;
constexpr std::size_t kMaxCaFileBytes = 1024 * 1024;

// The ranges are spelled out, so the answer does not depend on the locale. Since '/', '@', '?' and
// '#' are left out, a path, user name or query cannot pass as part of a host.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// host, host:port, [v6]:port; nothing else.
bool valid_authority(std::string_view authority) {
  // Without a colon the whole text is the host, and the port stays empty, which passes at the end
  // as "no port given".
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : authority.substr(1, close - 1)) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.')) {
        return false;
      }
    }
    // For `[::1]:8080` the rest is `:8080` and the port becomes `8080`. A lone `[::1]` ends here,
    // and `[::1]8080` is refused for want of the colon.
    const std::string_view rest = authority.substr(close + 1);
    if (rest.empty()) return true;
    if (!rest.starts_with(':')) return false;
    port = rest.substr(1);
    if (port.empty()) return false;
    host = {};
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    // The split is at the last colon, so an earlier one stays in the host and fails host_char:
    // `a:b:80` gives the host `a:b`. An IPv6 address without brackets is refused the same way.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (!authority.starts_with('[')) {
    if (host.empty()) return false;
    for (char c : host) {
      if (!host_char(c)) return false;
    }
  }
  // Five digits keep the sum at 99999 or less, so it cannot overflow before the range test.
  // `70000` gets through the loop and fails at the end, as `0` does.
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return port.empty() || (value > 0 && value <= 65535);
}

std::expected<std::string, std::string> origin(std::string_view key, std::string_view value) {
  std::string_view rest;
  if (value.starts_with("http://")) {
    rest = value.substr(7);
  } else if (value.starts_with("https://")) {
    rest = value.substr(8);
  }
  if (rest.empty() || !valid_authority(rest)) {
    return std::unexpected(
        std::format("`{}` must be an http:// or https:// origin (scheme, host and optional port), not {:?}", key, value));
  }
  return std::string(value);
}

std::expected<std::string, std::string> host_and_port(std::string_view key, std::string_view value) {
  if (!valid_authority(value)) {
    return std::unexpected(std::format("`{}` must be a host name with an optional port, not {:?}", key, value));
  }
  return std::string(value);
}

// The result is the path, not the contents, so users of the value open the file again. The file is
// examined here so that a bad one is reported with its key while the configuration is parsed.
std::expected<std::string, std::string> ca_file(std::string_view key, std::string_view value) {
  const fs::path path(value);
  if (value.empty() || !path.is_absolute()) {
    return std::unexpected(std::format("`{}` must be an absolute path, not {:?}", key, value));
  }
  // With the error_code overload a missing file or a failed lookup gives false instead of an
  // exception.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    return std::unexpected(std::format("`{}` {:?} is not a readable file", key, value));
  }
  std::ifstream in(path, std::ios::binary);
  // One byte over the limit tells a file of exactly 1048576 bytes, which is accepted, from a
  // longer one, which gives 1048577 and is refused, without reading the remainder.
  std::string text(kMaxCaFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer ends the read with eofbit and failbit set, which is the usual
  // case here, so the test is for badbit alone.
  if (in.bad()) return std::unexpected(std::format("`{}` {:?} is not a readable file", key, value));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxCaFileBytes) return std::unexpected(std::format("`{}` {:?} is larger than 1 MiB", key, value));
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return std::unexpected(std::format("`{}` {:?} holds no PEM certificate", key, value));
  }
  return std::string(value);
}

// Takes one folder off the front at a time. At the last one colon is npos, and substr(0, npos)
// yields all that is left. An empty entry is refused wherever it stands: `/usr/bin:` gives
// `/usr/bin` and then an empty folder. Whether the folders exist is not asked.
std::expected<std::string, std::string> search_path(std::string_view key, std::string_view value) {
  std::string_view rest = value;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (folder.empty() || !fs::path(folder).is_absolute()) {
      return std::unexpected(std::format("`{}` must be absolute folders separated by colons, not {:?}", key, value));
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::string(value);
}

std::expected<std::string, std::string> https_address(std::string_view key, std::string_view value) {
  constexpr std::string_view scheme = "https://";
  // The min keeps substr from throwing when the value is shorter than the scheme; the starts_with
  // test then refuses it.
  const std::string_view rest = value.substr(std::min(value.size(), scheme.size()));
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (!value.starts_with(scheme) || authority.empty() || !valid_authority(authority) ||
      authority.size() == rest.size()) {
    return std::unexpected(std::format("`{}` must be an https:// address with a path, not {:?}", key, value));
  }
  // The authority holds plain characters by now, so in effect this guards the path against spaces,
  // control characters and DEL. Without the cast, bytes from 0x80 up would be negative where char
  // is signed and would be refused as well.
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return std::unexpected(std::format("`{}` must be an https:// address with a path, not {:?}", key, value));
    }
  }
  return std::string(value);
}

std::expected<std::string, std::string> program_file(std::string_view key, std::string_view value) {
  const fs::path path(value);
  std::error_code ec;
  // The regular-file test is needed beside X_OK, since a folder can carry execute permission too.
  // The order lets a relative or empty path fail before the file system is asked.
  if (value.empty() || !path.is_absolute() || !fs::is_regular_file(path, ec) || ::access(path.c_str(), X_OK) != 0) {
    return std::unexpected(std::format("`{}` must be the absolute path of an executable file, not {:?}", key, value));
  }
  return std::string(value);
}

std::expected<std::string, std::string> minisign_key(std::string_view key, std::string_view value) {
  // Parsing serves only as a check: the decoded key is dropped and the configuration keeps the
  // base64 text.
  if (auto parsed = updates::minisign::parse_public_key_base64(value); !parsed) {
    return std::unexpected(std::format("`{}` is not a minisign public key: {}", key, parsed.error()));
  }
  return std::string(value);
}

using Check = std::expected<std::string, std::string> (*)(std::string_view key, std::string_view value);

// One row of the table below. The pointer to member lets a single loop in parse_test_config store
// any key's value in its own optional.
struct Member {
  std::string_view key;
  std::optional<std::string> TestConfig::*field;
  Check check;
};

// A new setting needs a field in TestConfig and a row here, or its key is refused as unknown; its
// effect is written separately, in apply_test_config or the option builders. Keys must be unique,
// because the lookup keeps the last match.
constexpr Member kMembers[] = {
    {"profile_service", &TestConfig::profile_service, origin},
    {"summary_model_hub", &TestConfig::summary_model_hub, origin},
    {"whisper_model_hub", &TestConfig::whisper_model_hub, host_and_port},
    {"parakeet_model_hub", &TestConfig::parakeet_model_hub, origin},
    {"parakeet_model_mirror", &TestConfig::parakeet_model_mirror, origin},
    {"openai_api", &TestConfig::openai_api, origin},
    {"anthropic_api", &TestConfig::anthropic_api, origin},
    {"groq_api", &TestConfig::groq_api, origin},
    {"openrouter_api", &TestConfig::openrouter_api, origin},
    {"ollama_server", &TestConfig::ollama_server, origin},
    {"ollama_cli_path", &TestConfig::ollama_cli_path, search_path},
    {"nearai_catalogue_host", &TestConfig::nearai_catalogue_host, host_and_port},
    {"nearai_directory_host", &TestConfig::nearai_directory_host, host_and_port},
    {"feedback_service", &TestConfig::feedback_service, origin},
    {"nearai_tee_address", &TestConfig::nearai_tee_address, host_and_port},
    {"intel_pcs_base", &TestConfig::intel_pcs_base, origin},
    {"intel_root_file", &TestConfig::intel_root_file, ca_file},
    {"nvidia_attestation_base", &TestConfig::nvidia_attestation_base, origin},
    {"compose_file_base", &TestConfig::compose_file_base, origin},
    {"ca_file", &TestConfig::ca_file, ca_file},
    {"update_endpoint", &TestConfig::update_endpoint, https_address},
    {"update_public_key", &TestConfig::update_public_key, minisign_key},
    {"opener", &TestConfig::opener, program_file},
};

// The DER certificates of a PEM file that parsing already found readable.
std::vector<std::vector<std::uint8_t>> pem_file_ders(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto ders = summary::nearai::remote::pem_chain_ders(text);
  // A chain that cannot be decoded gives an empty list, not an error: the trust anchor loop then
  // adds nothing, and the Intel root stays as it was.
  return ders ? std::move(*ders) : std::vector<std::vector<std::uint8_t>>{};
}

// "host:port" (or "[v6]:port") as the channel dials it.
summary::nearai::channel::Dial dial_of(std::string_view address) {
  // Expects text that passed host_and_port. `[::1]:9443` is split first and then loses its
  // brackets, giving `::1` and `9443`; `localhost` gets port 443.
  const std::size_t colon = address.rfind(':');
  std::string_view host = colon == std::string_view::npos ? address : address.substr(0, colon);
  std::string port = colon == std::string_view::npos ? "443" : std::string(address.substr(colon + 1));
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return {std::string(host), std::move(port)};
}

// Used by both configure_engines and apply_test_config, so that the engine gets the same options
// whichever way it is started.
whisper_engine::EngineOptions whisper_options_of(const TestConfig& config) {
  whisper_engine::EngineOptions whisper;
  if (config.whisper_model_hub) whisper.hub_host = *config.whisper_model_hub;
  whisper.ca_file = config.ca_file;
  whisper.direct = true;
  return whisper;
}

std::vector<parakeet_engine::ModelSpec> parakeet_catalogue_of(const TestConfig& config) {
  // Starting from the default hosts lets a configuration replace the hub and leave the mirror
  // alone, or the reverse. Both must be settled before make_catalogue, which takes them as its
  // input.
  parakeet_engine::DownloadHosts hosts = parakeet_engine::default_download_hosts();
  if (config.parakeet_model_hub) hosts.hub = *config.parakeet_model_hub;
  if (config.parakeet_model_mirror) hosts.v3_mirror = *config.parakeet_model_mirror;
  return parakeet_engine::make_catalogue(hosts);
}

parakeet_engine::EngineOptions parakeet_options_of(const TestConfig& config) {
  parakeet_engine::EngineOptions parakeet;
  parakeet.ca_file = config.ca_file;
  parakeet.direct = true;
  return parakeet;
}

boost::asio::awaitable<std::expected<void, std::string>> start_whisper(whisper_engine::EngineOptions options) {
  // options is a by-value parameter, so the coroutine owns it after the callback that made the
  // call has returned. The lambda is mutable because moving out of a const capture would copy
  // instead.
  co_return co_await runtime::spawn_blocking(
      [options = std::move(options)]() mutable { return whisper_engine::whisper_init(std::move(options)); });
}

boost::asio::awaitable<std::expected<void, std::string>> start_parakeet(std::vector<parakeet_engine::ModelSpec> catalogue,
                                                                       parakeet_engine::EngineOptions options) {
  // Nothing is awaited here; co_return makes this a coroutine, which gives the plain call the
  // awaitable type that the services callback returns.
  co_return parakeet_engine::parakeet_init(std::move(catalogue), std::move(options));
}

}  // namespace

// The first failure ends the parse, so the caller gets a whole configuration or one message, never
// a half-filled one. An empty object is valid and sets no member.
std::expected<TestConfig, std::string> parse_test_config(std::string_view text) {
  common::StrictOptions options;
  options.max_bytes = kMaxConfigBytes;
  auto document = common::parse_strict(text, options);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object()) return std::unexpected(std::string("expected a JSON object"));
  TestConfig config;
  for (const auto& [key, value] : document->items()) {
    const Member* member = nullptr;
    for (const auto& m : kMembers) {
      if (m.key == key) member = &m;
    }
    if (member == nullptr) return std::unexpected(std::format("unknown key `{}`", key));
    // Has to come before get_ref, which throws when the value is not a string.
    if (!value.is_string()) {
      return std::unexpected(std::format("`{}` must be a string, not {}", key, common::dump_compact(value)));
    }
    auto checked = member->check(key, value.get_ref<const std::string&>());
    if (!checked) return std::unexpected(std::move(checked.error()));
    config.*(member->field) = std::move(*checked);
  }
  return config;
}

std::expected<TestConfig, std::string> read_test_config(const fs::path& file) {
  const auto fail = [&](std::string_view reason) {
    return std::unexpected(std::format("test configuration {}: {}", file.string(), reason));
  };
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot be read");
  // No size is compared here: text over the limit goes on to parse_test_config, whose max_bytes is
  // one less than this buffer.
  std::string text(kMaxConfigBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return fail("cannot be read");
  text.resize(static_cast<std::size_t>(in.gcount()));
  auto config = parse_test_config(text);
  if (!config) return fail(config.error());
  return config;
}

// Changes process-wide defaults, whereas apply_test_config affects only the value it returns;
// neither calls the other.
void configure_engines(const TestConfig& config) {
  whisper_engine::set_default_options(whisper_options_of(config));
  parakeet_engine::set_default_setup(parakeet_catalogue_of(config), parakeet_options_of(config));
}

// The callbacks installed below capture copies, so the returned services do not depend on config
// staying alive.
Services apply_test_config(const TestConfig& config, Services services) {
  if (config.profile_service) services.profile_service.base_address = *config.profile_service;
  if (config.opener) services.link_opener = std::make_shared<shell::opener::ProgramOpener>(*config.opener);
  if (config.feedback_service) services.feedback.service = *config.feedback_service;
  if (config.ca_file) services.feedback.client.ca_file = *config.ca_file;

  catalogue::CatalogueConfig& catalogue = services.catalogue;
  if (config.openai_api) catalogue.openai_base = *config.openai_api;
  if (config.anthropic_api) catalogue.anthropic_base = *config.anthropic_api;
  if (config.groq_api) catalogue.groq_base = *config.groq_api;
  if (config.openrouter_api) catalogue.openrouter_base = *config.openrouter_api;
  if (config.ollama_server) catalogue.ollama_default = *config.ollama_server;
  if (config.ollama_cli_path) catalogue.cli_search_path = *config.ollama_cli_path;
  // Assigned without a test, unlike the hosts above: an unset `ca_file` also replaces whatever the
  // services held.
  catalogue.ca_file = config.ca_file;
  catalogue.direct = true;

  services.whisper_init = [whisper = whisper_options_of(config)] { return start_whisper(whisper); };
  services.parakeet_init = [catalogue = parakeet_catalogue_of(config), parakeet = parakeet_options_of(config)] {
    return start_parakeet(catalogue, parakeet);
  };

  if (config.nearai_catalogue_host) services.nearai_model_list.catalogue_host = *config.nearai_catalogue_host;
  if (config.nearai_directory_host) services.nearai_model_list.directory_host = *config.nearai_directory_host;
  services.nearai_model_list.client.ca_file = config.ca_file;
  services.nearai_model_list.direct = true;

  summary::nearai::NearAiConfig& cloud = services.nearai;
  // This is a copy, so it has to follow the edits to nearai_model_list above; a later change there
  // would not reach the cloud's list.
  cloud.model_list = services.nearai_model_list;
  if (config.nearai_tee_address) {
    // The connector ignores the host it is asked for and returns the one fixed address. The
    // certificates of `ca_file` become anchors of this channel only together with such an address.
    cloud.channel.connector = [dial = dial_of(*config.nearai_tee_address)](std::string_view) { return dial; };
    if (config.ca_file) {
      for (const auto& der : pem_file_ders(*config.ca_file)) cloud.channel.trust_anchors.emplace_back(der.begin(), der.end());
    }
  }
  if (config.intel_pcs_base) cloud.intel.pcs_base = *config.intel_pcs_base;
  if (config.intel_root_file) {
    auto roots = pem_file_ders(*config.intel_root_file);
    // Only the first certificate of the file becomes the root; others after it are not used.
    if (!roots.empty()) cloud.intel.root_der = std::move(roots.front());
  }
  if (config.nvidia_attestation_base) cloud.nvidia.base = *config.nvidia_attestation_base;
  if (config.compose_file_base) cloud.compose.raw_file_base = *config.compose_file_base;
  cloud.intel.http.client.ca_file = config.ca_file;
  cloud.nvidia.fetch.client.ca_file = config.ca_file;
  cloud.compose.fetch.client.ca_file = config.ca_file;

  summary::summary_engine::models::HubConfig hub;
  if (config.summary_model_hub) hub.base_url = *config.summary_model_hub;
  summary::summary_engine::model_manager::Limits limits;
  limits.ca_file = config.ca_file;
  limits.direct = true;
  // hub and limits are captured by value because the callback runs after this function has
  // returned.
  services.new_model_manager = [hub, limits](std::optional<fs::path> dir)
      -> std::expected<std::shared_ptr<ModelManager>, std::string> {
    if (!dir) return std::unexpected(std::string("No models directory given"));
    return ModelManager::new_with_models_dir(std::move(*dir),
                                             summary::summary_engine::model_manager::default_catalogue(hub), limits);
  };

  if (config.update_endpoint) services.updater.endpoint = *config.update_endpoint;
  if (config.update_public_key) {
    services.updater.pubkey = *config.update_public_key;
    // Has to change together with the key, or the configured key would still be marked as a
    // placeholder.
    services.updater.pubkey_is_placeholder = false;
  }
  if (config.ca_file) services.updater.client.ca_file = *config.ca_file;
  return services;
}

}  // namespace app_lib::harness
