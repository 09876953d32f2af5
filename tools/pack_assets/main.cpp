// pack_assets: turns a folder of front-end files into a C++ source holding
// every file Brotli-compressed, sorted by key for exact lookup, together with
// the content-security-policy hashes of the scripts: one per script file and
// one per inline script of each HTML page.
//
//   pack_assets --input DIR --output FILE.cpp --namespace NS --function NAME
//               [--depfile FILE.d]
//
// The generated file defines `const app_lib::shell::assets::Table& NS::NAME()`.
// The depfile names every file and folder read, so that a build tool re-runs
// the packer when a file changes, appears or disappears.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <format>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "html_scripts.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path input;
  fs::path output;
  fs::path depfile;
  std::string ns;
  std::string function;
};

struct File {
  std::string key;  // "/" + path inside the folder
  fs::path path;
  std::string content;
  std::string compressed;
  std::vector<std::string> inline_script_hashes;  // HTML pages only
};

bool has_extension(std::string_view key, std::initializer_list<std::string_view> extensions) {
  const auto dot = key.rfind('.');
  const auto slash = key.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
  std::string ext(key.substr(dot + 1));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::find(extensions, ext) != extensions.end();
}

bool is_script(std::string_view key) { return has_extension(key, {"js", "mjs"}); }
bool is_html(std::string_view key) { return has_extension(key, {"html", "htm"}); }

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::format("cannot open {}", path.string()));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::format("cannot read {}", path.string()));
  return content;
}

std::expected<std::string, std::string> brotli(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  if (out.empty()) out.resize(16);  // the bound is 0 only for overflow-sized input
  std::size_t size = out.size();
  const int ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, data.size(),
                                       reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                       reinterpret_cast<std::uint8_t*>(out.data()));
  if (!ok) return std::unexpected("Brotli compression failed");
  out.resize(size);
  return out;
}

// Content-security-policy source form: 'sha256-<base64 of the digest>'.
std::string csp_sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(digest_size));
  return std::format("'sha256-{}'", std::string_view(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)));
}

// A C++ string literal for arbitrary bytes, split over lines. Octal escapes
// always take three digits, so a following digit can never join them.
std::string literal(std::string_view bytes, std::string_view indent) {
  std::string out = "\"";
  std::size_t line = 0;
  for (unsigned char c : bytes) {
    if (line >= 96) {
      out += std::format("\"\n{}\"", indent);
      line = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out.push_back(static_cast<char>(c));
      line += 1;
    } else {
      out += std::format("\\{:03o}", c);
      line += 4;
    }
  }
  out.push_back('"');
  return out;
}

std::string depfile_escape(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '\\' || c == '#') out.push_back('\\');
    if (c == '$') out.push_back('$');
    out.push_back(c);
  }
  return out;
}

std::expected<void, std::string> write_atomically(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(std::format("cannot write {}", tmp.string()));
    out << text;
    out.close();
    if (!out) return std::unexpected(std::format("cannot write {}", tmp.string()));
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return std::unexpected(std::format("cannot rename {}: {}", tmp.string(), ec.message()));
  return {};
}

std::expected<Options, std::string> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::unexpected(std::format("{} needs a value", arg));
    const std::string value = argv[++i];
    if (arg == "--input") {
      o.input = value;
    } else if (arg == "--output") {
      o.output = value;
    } else if (arg == "--depfile") {
      o.depfile = value;
    } else if (arg == "--namespace") {
      o.ns = value;
    } else if (arg == "--function") {
      o.function = value;
    } else {
      return std::unexpected(std::format("unknown option {}", arg));
    }
  }
  if (o.input.empty() || o.output.empty() || o.ns.empty() || o.function.empty()) {
    return std::unexpected("usage: pack_assets --input DIR --output FILE --namespace NS --function NAME [--depfile FILE]");
  }
  return o;
}

std::expected<std::vector<File>, std::string> collect(const fs::path& root, std::vector<fs::path>& folders) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::unexpected(std::format("{} is not a folder", root.string()));
  std::vector<File> files;
  folders.push_back(root);
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return std::unexpected(std::format("cannot list {}: {}", root.string(), ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(std::format("cannot list {}: {}", root.string(), ec.message()));
    if (it->is_directory()) {
      folders.push_back(it->path());
    } else if (it->is_regular_file()) {
      File file;
      file.key = "/" + it->path().lexically_relative(root).generic_string();
      file.path = it->path();
      files.push_back(std::move(file));
    }
  }
  if (ec) return std::unexpected(std::format("cannot list {}: {}", root.string(), ec.message()));
  // Byte order, as the run-time lookup compares keys.
  std::ranges::sort(files, {}, &File::key);
  return files;
}

// Reading, compressing and scanning each file; quality 11 is slow, so the
// files are spread over the machine's cores.
std::expected<void, std::string> process(std::vector<File>& files) {
  std::atomic<std::size_t> next{0};
  std::vector<std::string> errors(files.size());
  auto work = [&] {
    for (std::size_t i = next++; i < files.size(); i = next++) {
      File& f = files[i];
      try {
        auto content = read_file(f.path);
        if (!content) {
          errors[i] = content.error();
          continue;
        }
        f.content = std::move(*content);
        auto compressed = brotli(f.content);
        if (!compressed) {
          errors[i] = std::format("{}: {}", f.key, compressed.error());
          continue;
        }
        f.compressed = std::move(*compressed);
        if (is_html(f.key)) {
          auto scripts = pack_assets::inline_scripts(f.content);
          if (!scripts) {
            errors[i] = std::format("{}: {}", f.key, scripts.error());
            continue;
          }
          for (const auto& script : *scripts) f.inline_script_hashes.push_back(csp_sha256(script));
        }
      } catch (const std::exception& e) {
        errors[i] = std::format("{}: {}", f.key, e.what());
      }
    }
  };
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  {
    std::vector<std::jthread> pool;
    for (unsigned w = 1; w < workers; ++w) pool.emplace_back(work);
    work();
  }
  for (const auto& e : errors) {
    if (!e.empty()) return std::unexpected(e);
  }
  return {};
}

std::string generate(const Options& o, const std::vector<File>& files) {
  std::ostringstream out;
  out << "// Generated by pack_assets; do not edit.\n"
         "#include <string_view>\n\n"
         "#include \"shell/assets.h\"\n\n"
         "namespace {\n\n"
         "using ::app_lib::shell::assets::Asset;\n"
         "using ::app_lib::shell::assets::PageScriptHashes;\n"
         "using ::app_lib::shell::assets::Table;\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "constexpr char kData" << i << "[] =\n    " << literal(files[i].compressed, "    ") << ";\n";
  }
  out << "\nconstexpr Asset kAssets[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "    {" << literal(files[i].key, "     ") << ", {kData" << i << ", sizeof kData" << i << " - 1}, "
        << files[i].content.size() << "},\n";
  }
  out << "};\n\n";

  std::vector<std::string> global;
  for (const auto& f : files) {
    if (is_script(f.key)) global.push_back(csp_sha256(f.content));
  }
  if (!global.empty()) {
    out << "constexpr std::string_view kGlobalScriptHashes[] = {\n";
    for (const auto& h : global) out << "    \"" << h << "\",\n";
    out << "};\n\n";
  }

  std::size_t pages = 0;
  for (const auto& f : files) {
    if (f.inline_script_hashes.empty()) continue;
    out << "constexpr std::string_view kPage" << pages++ << "[] = {\n";
    for (const auto& h : f.inline_script_hashes) out << "    \"" << h << "\",\n";
    out << "};\n";
  }
  if (pages > 0) {
    out << "\nconstexpr PageScriptHashes kPageScriptHashes[] = {\n";
    std::size_t page = 0;
    for (const auto& f : files) {
      if (f.inline_script_hashes.empty()) continue;
      out << "    {" << literal(f.key, "     ") << ", kPage" << page++ << "},\n";
    }
    out << "};\n\n";
  }

  out << "constexpr Table kTable{kAssets, " << (global.empty() ? "{}" : "kGlobalScriptHashes") << ", "
      << (pages > 0 ? "kPageScriptHashes" : "{}") << "};\n\n"
      << "}  // namespace\n\n"
      << "namespace " << o.ns << " {\n\n"
      << "const ::app_lib::shell::assets::Table& " << o.function << "();\n"
      << "const ::app_lib::shell::assets::Table& " << o.function << "() { return kTable; }\n\n"
      << "}  // namespace " << o.ns << "\n";
  return out.str();
}

std::expected<void, std::string> run(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) return std::unexpected(options.error());
  const Options& o = *options;

  std::vector<fs::path> folders;
  auto files = collect(o.input, folders);
  if (!files) return std::unexpected(files.error());
  // The resolver's last fallback; without it every unknown path would fail.
  if (std::ranges::find(*files, std::string("/index.html"), &File::key) == files->end()) {
    return std::unexpected(std::format("{} has no index.html", o.input.string()));
  }
  if (auto ok = process(*files); !ok) return ok;

  if (auto ok = write_atomically(o.output, generate(o, *files)); !ok) return ok;

  if (!o.depfile.empty()) {
    std::string dep = depfile_escape(fs::absolute(o.output).string()) + ":";
    auto add = [&](const fs::path& p) -> std::expected<void, std::string> {
      const std::string s = fs::absolute(p).string();
      if (s.find('\n') != std::string::npos) return std::unexpected(std::format("a file name holds a newline: {:?}", s));
      dep += " \\\n  " + depfile_escape(s);
      return {};
    };
    for (const auto& f : folders) {
      if (auto ok = add(f); !ok) return ok;
    }
    for (const auto& f : *files) {
      if (auto ok = add(f.path); !ok) return ok;
    }
    dep += "\n";
    if (auto ok = write_atomically(o.depfile, dep); !ok) return ok;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (auto ok = run(argc, argv); !ok) {
      std::cerr << "pack_assets: " << ok.error() << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "pack_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
