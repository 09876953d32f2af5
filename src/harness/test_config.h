#pragma once
// The harness's test configuration (--test-config FILE): the outside hosts
// and trust anchors that tests point at loopback servers. Built into
// fennelstow-harness only; the application itself has no way to read such
// overrides, since a swapped host or trust anchor would undo every check.
//
// The file is one JSON object; every member is optional and an absent one
// keeps the release default:
//   "profile_service"       origin of the profile service ("http://127.0.0.1:8080")
//   "summary_model_hub"     origin the built-in notes models are downloaded from
//   "whisper_model_hub"     host[:port] the Whisper models are downloaded from (https)
//   "parakeet_model_hub"    origin the Parakeet models are downloaded from
//   "parakeet_model_mirror" origin of the first Parakeet model's mirror
//   "openai_api", "anthropic_api", "groq_api", "openrouter_api"
//                           origins of the model list services
//   "ollama_server"         origin of the default local model server
//   "ollama_cli_path"       search path (absolute folders, colon-separated)
//                           for the local model server's command-line program
//   "nearai_catalogue_host" host[:port] of the private cloud's model catalogue (https)
//   "nearai_directory_host" host[:port] of its TEE host directory (https)
//   "feedback_service"      https origin the feedback form is posted to
//   "nearai_tee_address"    host:port every TEE host is dialled at; the
//                           attested channel then trusts only `ca_file`
//   "intel_pcs_base"        origin of Intel's certification service
//   "intel_root_file"       absolute path of the PEM root that Intel quotes
//                           must chain to
//   "nvidia_attestation_base" origin of NVIDIA's attestation service (also
//                           the issuer its tokens must name)
//   "compose_file_base"     origin the deployed compose files are read from
//   "ca_file"               absolute path of a PEM file: the only trust anchors
//                           of every download and model list request
//   "update_endpoint"       https:// address of the update manifest
//   "update_public_key"     the update signing key (base64 of a minisign
//                           public-key file) instead of the built-in one
//   "opener"                absolute path of a program started with the link
//                           or folder to open, in place of the desktop portal
//                           (a recorder), so no test opens a real browser
// With a test configuration no download goes through a proxy of the
// environment (the servers are on loopback).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib.h"

namespace app_lib::harness {

struct TestConfig {
  std::optional<std::string> profile_service;
  std::optional<std::string> summary_model_hub;
  std::optional<std::string> whisper_model_hub;
  std::optional<std::string> parakeet_model_hub;
  std::optional<std::string> parakeet_model_mirror;
  std::optional<std::string> openai_api;
  std::optional<std::string> anthropic_api;
  std::optional<std::string> groq_api;
  std::optional<std::string> openrouter_api;
  std::optional<std::string> ollama_server;
  std::optional<std::string> ollama_cli_path;
  std::optional<std::string> nearai_catalogue_host;
  std::optional<std::string> nearai_directory_host;
  std::optional<std::string> feedback_service;
  std::optional<std::string> nearai_tee_address;
  std::optional<std::string> intel_pcs_base;
  std::optional<std::string> intel_root_file;
  std::optional<std::string> nvidia_attestation_base;
  std::optional<std::string> compose_file_base;
  std::optional<std::string> ca_file;
  std::optional<std::string> update_endpoint;
  std::optional<std::string> update_public_key;
  std::optional<std::string> opener;
};

// Strict: a malformed document, a repeated or unknown member, a value of
// the wrong type or form, or an unreadable CA file is an error naming it.
std::expected<TestConfig, std::string> parse_test_config(std::string_view text);
// "test configuration <file>: <reason>" on any failure.
std::expected<TestConfig, std::string> read_test_config(const std::filesystem::path& file);

// `services` with the configured hosts and trust anchors put in place.
Services apply_test_config(const TestConfig& config, Services services);
// Makes the configured speech model hosts the engines' own defaults for this
// process: a page may build an engine with its own init command before the
// start-up task does.
void configure_engines(const TestConfig& config);

}  // namespace app_lib::harness
