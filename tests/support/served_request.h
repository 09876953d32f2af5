/*
 * Keeps one request as owned values and offers header lookups on it.
 */
#pragma once
// What a loopback test server received.
#include <httplib.h>

#include <string>

namespace app_lib::test_support {

struct ServedRequest {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;

  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
  // A missing header reads as an empty string, so only has_header tells it from one sent empty.
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

}  // namespace app_lib::test_support
