/*
 * Describes a model file as a list of pieces, each some literal bytes followed by a run of zeros,
 * so one layout serves two outputs. whisper_model_bytes expands the pieces in memory, while
 * write_whisper_model writes just the literal bytes at their offsets and leaves the zeros as
 * holes. The order is fixed: hyperparameters and mel filters, vocabulary, then the tensors, each
 * behind its own header.
 */
#pragma once
// whisper.cpp's legacy model file with every weight zero, written in
// moments: the weights are holes in a sparse file (or zeros in memory).
// whisper.cpp loads it; the geometry decides its size. Also the damaged
// variants the model checks must refuse.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace fennelstow_test {

struct WhisperGeometry {
  std::int32_t n_vocab = 51865;
  std::int32_t state = 128;  // 128 with one layer each: just over 27 MiB
  std::int32_t heads = 2;
  std::int32_t audio_layers = 1;
  std::int32_t text_layers = 1;
  std::int32_t n_mels = 80;
  std::int32_t ftype = 0;  // 0: F32 weights, 1: F16
  std::int32_t words = 3;  // vocabulary entries written (the loader names the rest)
};

// The file as pieces: bytes written, then a run of zero bytes.
struct WhisperPieces {
  struct Piece {
    std::string bytes;
    std::uint64_t zeros = 0;
  };
  std::vector<Piece> pieces;
  // Adds up the full length without creating the zeros; write_whisper_model returns the same
  // number.
  std::uint64_t size() const {
    std::uint64_t n = 0;
    for (const auto& p : pieces) n += p.bytes.size() + p.zeros;
    return n;
  }
};

namespace whisper_file_detail {
// Writes little-endian whatever the host's byte order: 201 becomes c9 00 00 00.
inline void put32(std::string& out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}
}  // namespace whisper_file_detail

inline WhisperPieces whisper_model_pieces(const WhisperGeometry& g) {
  using whisper_file_detail::put32;
  WhisperPieces out;
  std::string head;
  put32(head, 0x67676d6c);
  // The 1500 and 448 here must match the second dimensions of the two positional embeddings below.
  // Encoder and decoder share one state size and head count.
  for (std::int32_t v : {g.n_vocab, 1500, g.state, g.heads, g.audio_layers, 448, g.state, g.heads, g.text_layers, g.n_mels,
                         g.ftype}) {
    put32(head, v);
  }
  put32(head, g.n_mels);
  put32(head, 201);
  // The filter table is n_mels x 201 four-byte values, all zero: 80 x 201 x 4 = 64320 bytes.
  out.pieces.push_back({head, std::uint64_t{4} * static_cast<std::uint64_t>(g.n_mels) * 201});
  std::string vocab;
  put32(vocab, g.words);
  // Each word follows its length. Three words, "w0" to "w2", make 4 + 3 x (4 + 2) = 22 bytes with
  // the count.
  for (std::int32_t i = 0; i < g.words; ++i) {
    const std::string word = "w" + std::to_string(i);
    put32(vocab, static_cast<std::int32_t>(word.size()));
    vocab += word;
  }
  out.pieces.push_back({vocab, 0});

  const std::int32_t wtype = g.ftype == 0 ? 0 : 1;
  const std::int64_t s = g.state;
  // Writes the dimension count, name length and type, then the dimensions, then the name. For
  // "decoder.ln.bias" with one dimension of 128, that is 12 + 4 + 15 = 31 bytes, followed by 512
  // zero bytes of F32 data.
  auto add = [&](const std::string& name, std::vector<std::int64_t> ne, std::int32_t type) {
    std::string h;
    put32(h, static_cast<std::int32_t>(ne.size()));
    put32(h, static_cast<std::int32_t>(name.size()));
    put32(h, type);
    std::uint64_t count = 1;
    for (auto n : ne) {
      put32(h, static_cast<std::int32_t>(n));
      count *= static_cast<std::uint64_t>(n);
    }
    h += name;
    out.pieces.push_back({h, count * (type == 0 ? 4 : 2)});
  };
  // Adds 15 tensors, or 24 with cross-attention, which only decoder blocks have. The key
  // projection has a weight but no bias.
  auto block = [&](const std::string& p, bool cross) {
    add(p + "mlp_ln.weight", {s}, 0);
    add(p + "mlp_ln.bias", {s}, 0);
    add(p + "mlp.0.weight", {s, 4 * s}, wtype);
    add(p + "mlp.0.bias", {4 * s}, 0);
    add(p + "mlp.2.weight", {4 * s, s}, wtype);
    add(p + "mlp.2.bias", {s}, 0);
    for (std::string a : {"attn", "cross_attn"}) {
      if (a == "cross_attn" && !cross) continue;
      add(p + a + "_ln.weight", {s}, 0);
      add(p + a + "_ln.bias", {s}, 0);
      add(p + a + ".query.weight", {s, s}, wtype);
      add(p + a + ".query.bias", {s}, 0);
      add(p + a + ".key.weight", {s, s}, wtype);
      add(p + a + ".value.weight", {s, s}, wtype);
      add(p + a + ".value.bias", {s}, 0);
      add(p + a + ".out.weight", {s, s}, wtype);
      add(p + a + ".out.bias", {s}, 0);
    }
  };
  add("encoder.positional_embedding", {s, 1500}, 0);
  add("encoder.conv1.weight", {3, g.n_mels, s}, wtype);
  // Unlike the other biases, the convolution biases have two dimensions.
  add("encoder.conv1.bias", {1, s}, 0);
  add("encoder.conv2.weight", {3, s, s}, wtype);
  add("encoder.conv2.bias", {1, s}, 0);
  add("encoder.ln_post.weight", {s}, 0);
  add("encoder.ln_post.bias", {s}, 0);
  for (int i = 0; i < g.audio_layers; ++i) block("encoder.blocks." + std::to_string(i) + ".", false);
  add("decoder.positional_embedding", {s, 448}, 0);
  // This tensor dominates the size: at the defaults, 128 x 51865 x 4 = 26554880 bytes.
  add("decoder.token_embedding.weight", {s, g.n_vocab}, wtype);
  add("decoder.ln.weight", {s}, 0);
  add("decoder.ln.bias", {s}, 0);
  for (int i = 0; i < g.text_layers; ++i) block("decoder.blocks." + std::to_string(i) + ".", true);
  return out;
}

inline std::string whisper_model_bytes(const WhisperGeometry& g = {}) {
  std::string out;
  for (const auto& p : whisper_model_pieces(g).pieces) {
    out += p.bytes;
    out.append(p.zeros, '\0');
  }
  return out;
}

// Writes the model as a sparse file; its size.
inline std::uint64_t write_whisper_model(const std::filesystem::path& path, const WhisperGeometry& g = {}) {
  // O_TRUNC matters: old contents would otherwise show through the ranges that are never written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  std::uint64_t at = 0;
  for (const auto& p : whisper_model_pieces(g).pieces) {
    // A short write counts as a failure too, since it would leave a header incomplete.
    if (::pwrite(fd, p.bytes.data(), p.bytes.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(p.bytes.size())) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path.string());
    }
    at += p.bytes.size() + p.zeros;
  }
  // The last piece ends in zeros that no pwrite reaches, so the file must be extended to its full
  // length here.
  const bool sized = ::ftruncate(fd, static_cast<off_t>(at)) == 0;
  ::close(fd);
  if (!sized) throw std::runtime_error("cannot size " + path.string());
  return at;
}

}  // namespace fennelstow_test
