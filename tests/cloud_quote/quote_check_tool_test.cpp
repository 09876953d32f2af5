// fennelstow-quote-check on the real sample, as a developer runs it.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/wait.h>

namespace {

// Runs the quote checker as a child process through the shell and tests its exit code and the JSON
// it writes. run() builds the command line and returns a ToolRun, and kFiles supplies the paths of
// the sample quote and collateral. The --at time picks the outcome: a moment in June 2025 expects
// a report and code 0, one in August an error object and code 1, while arguments the tool cannot
// use expect code 2.
struct ToolRun {
  // Stays -1 when the pipe cannot be opened, and is set to -1 when the child did not exit
  // normally, so neither case matches an expected 0, 1 or 2.
  int exit_code = -1;
  std::string out;
};

ToolRun run(const std::string& arguments) {
  // The arguments reach the shell unquoted, so callers must quote their own paths, as kFiles does.
  const std::string command = std::string("'") + QUOTE_CHECK_TOOL + "' " + arguments + " 2>/dev/null";
  ToolRun result;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.out.append(buffer.data(), n);
  const int status = pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

const std::string kFiles = std::string(" '") + PCS_SAMPLE_DIR + "/tdx-quote.bin' '" + PCS_SAMPLE_DIR + "/tdx-quote-collateral.json'";

TEST(QuoteCheckTool, PrintsTheVerifiedSampleReport) {
  const ToolRun r = run("--at 2025-06-20T00:00:00Z" + kFiles);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ASSERT_EQ(r.out.back(), '\n');
  const auto json = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // ordered_json keeps the order of the text, so this pins the order of the keys as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "advisory_ids", "tee", "mrtd", "rtmr0", "rtmr1", "rtmr2", "rtmr3",
                                            "report_data", "td_attributes"}));
  EXPECT_EQ(json["status"], "UpToDate");
  EXPECT_EQ(json["advisory_ids"], nlohmann::ordered_json::array());
  EXPECT_EQ(json["tee"], "tdx");
  // As the quote carries them (body at offset 48).
  EXPECT_EQ(json["mrtd"], "91eb2b44d141d4ece09f0c75c2c53d247a3c68edd7fafe8a3520c942a604a407de03ae6dc5f87f27428b2538873118b7");
  EXPECT_EQ(json["rtmr2"], "d833feef2cd945148aa38ead2c53e9b7f138190aaaebfc551dccd829fc207aa3ba80b70870d7330733642e01d48c3132");
  EXPECT_EQ(json["rtmr3"], std::string(96, '0'));
  EXPECT_EQ(json["report_data"],
            "9a9d48e7f6799642d3d1b34e1e5e1742d4bb02dd6ddd551862c1211d35c304f9"
            "eca3efdbb481601c163cf52493d6e44aed55d51ec39b7e518fadb92c2b523f20");
  EXPECT_EQ(json["td_attributes"], "0000001000000000");
}

TEST(QuoteCheckTool, PrintsTheVerifierErrorAfterTheCollateralExpired) {
  const ToolRun r = run("--at 2025-08-01T00:00:00Z" + kFiles);
  EXPECT_EQ(r.exit_code, 1);
  const auto json = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(json.size(), 1u);
  EXPECT_TRUE(json["error"].get<std::string>().starts_with("Intel TDX quote did not verify: ")) << r.out;
}

TEST(QuoteCheckTool, RefusesArgumentsItCannotUse) {
  EXPECT_EQ(run(kFiles).exit_code, 2);
  EXPECT_EQ(run("--at yesterday" + kFiles).exit_code, 2);
  EXPECT_EQ(run("--at 2025-06-20T00:00:00Z /nonexistent/quote /nonexistent/collateral").exit_code, 2);
}

}  // namespace
