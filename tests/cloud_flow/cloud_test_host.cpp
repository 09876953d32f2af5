// A private cloud of the test's own for the front end's browser tests against
// the harness: the fake TEE host, an Intel PKI dated around the real clock, a
// loopback PCS serving its collateral, and a model catalogue listing the
// host's one model. It writes the harness's test configuration to the path
// given, prints "ready" and serves until its standard input closes; then it
// prints one JSON line: the path and Authorization header of every request
// the host received, so the test can show which key reached it.
//   cloud-test-host CONFIG_OUT
#include <chrono>
#include <cstdint>
#include <format>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_quote/intel_kit.h"
#include "support/scripted_server.h"
#include "tee_kit.h"

namespace {

using namespace app_lib::summary::nearai::tee_kit;
using app_lib::test_support::IntelKit;
using app_lib::test_support::as_text;
using app_lib::test_support::percent_encode;
using app_lib::test_support::ScriptedServer;

std::int64_t wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void serve_pcs(ScriptedServer& pcs, const IntelKit& intel) {
  const auto c = intel.collateral({});
  const auto hex = [](const std::vector<std::uint8_t>& b) { return app_lib::test_support::to_upper_hex(b); };
  const std::string tcb = "{\"tcbInfo\":" + c.tcb_info + ",\"signature\":\"" + hex(c.tcb_info_signature) + "\"}";
  const std::string qe =
      "{\"enclaveIdentity\":" + c.qe_identity + ",\"signature\":\"" + hex(c.qe_identity_signature) + "\"}";
  pcs.on("/sgx/certification/v4/pckcrl", [c](const httplib::Request&, httplib::Response& res) {
    res.set_header("SGX-PCK-CRL-Issuer-Chain", percent_encode(c.pck_crl_issuer_chain));
    res.set_content(as_text(c.pck_crl), "application/pkix-crl");
  });
  pcs.on("/tdx/certification/v4/tcb", [c, tcb](const httplib::Request&, httplib::Response& res) {
    res.set_header("TCB-Info-Issuer-Chain", percent_encode(c.tcb_info_issuer_chain));
    res.set_content(tcb, "application/json");
  });
  pcs.on("/tdx/certification/v4/qe/identity", [c, qe](const httplib::Request&, httplib::Response& res) {
    res.set_header("SGX-Enclave-Identity-Issuer-Chain", percent_encode(c.qe_identity_issuer_chain));
    res.set_content(qe, "application/json");
  });
  pcs.on("/IntelSGXRootCA.der", [c](const httplib::Request&, httplib::Response& res) {
    res.set_content(as_text(c.root_ca_crl), "application/pkix-crl");
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: cloud-test-host CONFIG_OUT\n";
    return 2;
  }
  TeeHost host;
  ScriptedServer pcs(host.authority_.issue({.ip = {"127.0.0.1"}}));
  IntelKit intel(std::format("https://127.0.0.1:{}/IntelSGXRootCA.der", pcs.port()), wall_seconds());
  host.use_intel(intel);
  serve_pcs(pcs, intel);
  const auto root = host.dir_.path() / "intel-root.pem";
  std::ofstream(root) << intel.root_pem();
  const std::string config = host.harness_config(std::format("https://127.0.0.1:{}", pcs.port()), root);
  // The model list joins the catalogue with the directory's endpoints.
  host.directory_.reply("/v1/model/list", 200,
                        std::format(R"({{"models":[{{"modelId":"{}","metadata":{{"attestationSupported":true,)"
                                    R"("contextLength":131072,"modelDisplayName":"Acme Short",)"
                                    R"("architecture":{{"inputModalities":["text"],"outputModalities":["text"]}}}}}}]}})",
                                    kShortModel),
                        "application/json");
  {
    std::ofstream out(argv[1]);
    out << config;
    if (!out) {
      std::cerr << "cannot write " << argv[1] << "\n";
      return 1;
    }
  }
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  nlohmann::ordered_json seen = nlohmann::ordered_json::array();
  for (const auto& request : host.tee_.requests()) {
    seen.push_back({{"path", request.path}, {"authorization", request.header("Authorization")}});
  }
  std::cout << seen.dump() << std::endl;
  return 0;
}
