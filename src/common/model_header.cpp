/*
 * Decides from the headers alone whether a model file is whole and well formed, without reading
 * tensor data into memory. Bytes come through a ByteSource, either memory or a buffered file
 * descriptor, and a forward-moving Cursor turns them into integers and strings while keeping its
 * position inside the file. The whisper check compares the file with a table of tensors derived
 * from its hyper-parameters; the GGUF check walks keys and tensor descriptions and recomputes
 * where each tensor must lie. Fields have to be taken in file order, since the place of each
 * section follows from the lengths before it. The first violation ends a check with an error text.
 */
#include "common/model_header.h"

#include "common/llama_architectures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <format>
#include <map>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

namespace app_lib::common {

// Builds the number with the first byte lowest, whatever the host's byte order: the bytes 47 47 55
// 46 give 0x46554747. The bytes are widened to 32 bits before shifting, so the top one cannot land
// in a sign bit. Input that is too short is simply no match.
bool is_ggml_magic(std::span<const unsigned char> head) noexcept {
  if (head.size() < kModelMagicBytes) return false;
  const std::uint32_t magic = std::uint32_t{head[0]} | std::uint32_t{head[1]} << 8 | std::uint32_t{head[2]} << 16 |
                              std::uint32_t{head[3]} << 24;
  switch (magic) {
    case 0x67676d6c:
    case 0x67676d66:
    case 0x6c6d6767:
    case 0x666d6767:
    case 0x46554747:
    case 0x55475546:
      return true;
    default:
      return false;
  }
}

// Compares the bytes as text in file order, unlike is_ggml_magic, which compares numbers. A file
// starting 6c 6d 67 67 therefore passes there as 0x67676d6c but fails here, because "ggml" is 67
// 67 6d 6c.
std::expected<void, std::string> check_gguf_magic(std::span<const unsigned char> head) {
  if (head.size() < kModelMagicBytes) return std::unexpected(std::string("failed to fill whole buffer"));
  static constexpr const char* kMagics[] = {"GGUF", "ggml", "ggjt", "ggla"};
  for (const char* m : kMagics) {
    if (std::equal(head.begin(), head.begin() + kModelMagicBytes, reinterpret_cast<const unsigned char*>(m))) return {};
  }
  // The bytes are unsigned char, which std::format prints as decimal numbers, so unprintable input
  // cannot garble the message.
  return std::unexpected(std::format("Invalid model file: magic number [{}, {}, {}, {}] doesn't match GGUF/GGML",
                                     head[0], head[1], head[2], head[3]));
}


// --- Sources -------------------------------------------------------------------------

bool MemorySource::read(std::uint64_t offset, void* out, std::size_t n) {
  // Subtracting after the offset test avoids a sum that could wrap. With 10 bytes held, offset 8
  // and n 4, the test is 4 > 2 and the read is refused; offset 10 with n 0 is accepted.
  if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
  // An empty source may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n > 0) std::memcpy(out, bytes_.data() + offset, n);
  return true;
}

namespace {
// Also the size of FileSource's buffer, and the request size from which a read goes past the
// buffer.
constexpr std::size_t kReadAhead = 64 * 1024;
// Must not exceed kReadAhead, because a jump reads this many bytes into the buffer.
constexpr std::size_t kJumpRead = 4096;
}  // namespace

// O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; adopt() then turns
// such a file away. O_CLOEXEC keeps the descriptor out of programs the process executes.
std::expected<FileSource, std::string> FileSource::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return adopt(fd);
}

// Takes ownership of the descriptor: it is closed on failure here and by the FileSource on
// success, so the caller must not close it. The size is taken once, and later reads are bounded by
// it even if the file grows.
std::expected<FileSource, std::string> FileSource::adopt(int fd) {
  if (fd < 0) return std::unexpected(std::string(std::strerror(EBADF)));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close() may overwrite errno.
    const int code = errno;
    ::close(fd);
    return std::unexpected(std::string(std::strerror(code)));
  }
  // The checks need a fixed size and reads at arbitrary offsets, which pipes and directories do
  // not offer.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  return FileSource(fd, static_cast<std::uint64_t>(st.st_size));
}

FileSource::FileSource(int fd, std::uint64_t size)
    : fd_(fd), size_(size), buffer_(std::make_unique<unsigned char[]>(kReadAhead)) {}

// The source is left with descriptor -1, so its destructor closes nothing, and with an empty
// buffered range, since its buffer pointer is now null.
FileSource::FileSource(FileSource&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      buffer_at_(other.buffer_at_),
      buffered_(std::exchange(other.buffered_, 0)),
      buffer_(std::move(other.buffer_)) {}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
// Reads until n bytes have arrived or the file ends. Reaching the end early still returns true,
// with the shorter count in *got, so callers must compare that count with what they need. On an
// error *got is left as it was.
bool pread_all(int fd, std::uint64_t offset, unsigned char* out, std::size_t n, std::size_t* got) {
  std::size_t done = 0;
  while (done < n) {
    // pread may deliver less than asked, hence the loop; it takes an explicit offset and does not
    // move the descriptor's own position.
    const ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      // A signal interrupted the call before anything was read, so the same piece is asked for
      // again.
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  *got = done;
  return true;
}
}  // namespace

// Serves a request from the buffer when it lies there completely. Otherwise a large one is read
// straight into the caller's memory, and a small one refills the buffer from the requested offset
// and is copied out of it.
bool FileSource::read(std::uint64_t offset, void* out, std::size_t n) {
  if (offset > size_ || n > size_ - offset) return false;
  if (n == 0) return true;
  auto* dst = static_cast<unsigned char*>(out);
  // The order of the tests keeps both subtractions from wrapping. With 4096 bytes buffered from
  // offset 4096, a read of 100 at 8000 fits, as 192 bytes follow that point; a read of 200 there
  // does not and refills from 8000.
  if (offset >= buffer_at_ && offset - buffer_at_ <= buffered_ && n <= buffered_ - (offset - buffer_at_)) {
    std::memcpy(dst, buffer_.get() + (offset - buffer_at_), n);
    return true;
  }
  std::size_t got = 0;
  // Leaves the buffer and its range untouched, so small reads near the old place can still be
  // served from it.
  if (n >= kReadAhead) return pread_all(fd_, offset, dst, n, &got) && got == n;
  // Reading on from the buffer's end reads far ahead (the vocabulary, the
  // keys); a jump (over a tensor's data to the next header) reads a page.
  const std::size_t want = offset == buffer_at_ + buffered_ ? kReadAhead : std::max(n, kJumpRead);
  // The range is declared empty before the buffer is overwritten. If the read failed halfway, the
  // old range would otherwise describe bytes that are no longer there.
  buffered_ = 0;
  if (!pread_all(fd_, offset, buffer_.get(), want, &got)) return false;
  buffer_at_ = offset;
  buffered_ = got;
  if (got < n) return false;  // the file shrank under us
  std::memcpy(dst, buffer_.get(), n);
  return true;
}

// --- Walking a file ----------------------------------------------------------------------

namespace {

// Yields a std::unexpected, which converts to the std::expected result of either check, so callers
// can return it directly.
std::unexpected<std::string> invalid(std::string_view why) {
  return std::unexpected("Invalid model file: " + std::string(why));
}

// Reads little-endian values in order; every read is bounded by the file.
class Cursor {
 public:
  // The size is taken once. The position starts at 0 and moves only after a bounds test, so it
  // never passes the size.
  explicit Cursor(ByteSource& file) : file_(file), size_(file.size()) {}
  std::uint64_t pos() const { return pos_; }
  // Cannot wrap, because pos_ <= size_ holds after every move.
  std::uint64_t remaining() const { return size_ - pos_; }
  bool skip(std::uint64_t n) {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }
  // The position advances only when the bytes were delivered; after a failure it still points at
  // the start of the refused field.
  bool bytes(void* out, std::size_t n) {
    if (n > remaining() || !file_.read(pos_, out, n)) return false;
    pos_ += n;
    return true;
  }
  template <typename T>
  bool le(T& out) {
    // Assembles the value byte by byte, so the host's byte order does not matter: 2c 01 00 00
    // becomes 300. The shifts are done in the unsigned type and the sign appears only in the final
    // cast. T must be an integer type, as make_unsigned_t accepts no floating-point type.
    unsigned char b[sizeof(T)];
    if (!bytes(b, sizeof b)) return false;
    std::make_unsigned_t<T> v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::make_unsigned_t<T>>(b[i]) << (8 * i);
    out = static_cast<T>(v);
    return true;
  }
  bool seek(std::uint64_t to) {
    if (to > size_) return false;
    pos_ = to;
    return true;
  }

 private:
  ByteSource& file_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

// ggml's tensor types as the installed ggml sizes them: elements per block
// and bytes per block; removed and unknown types are {0, 0}.
struct TypeSize {
  // Sizes go by whole blocks: with {32, 18}, 64 elements are 2 blocks and take 36 bytes.
  std::uint32_t block;
  std::uint32_t bytes;
};
// The index is the type number found in the file, so the {0, 0} entries must stay in place to keep
// later types at their numbers. A new type goes at the index equal to its number.
constexpr TypeSize kTypeSizes[] = {
    {1, 4},     {1, 2},     {32, 18},  {32, 20},  {0, 0},    {0, 0},    {32, 22},  {32, 24},  {32, 34},
    {32, 36},   {256, 84},  {256, 110}, {256, 144}, {256, 176}, {256, 210}, {256, 292}, {256, 66}, {256, 74},
    {256, 98},  {256, 50},  {32, 18},  {256, 110}, {256, 82}, {256, 136}, {1, 1},    {1, 2},    {1, 4},
    {1, 8},     {1, 8},     {256, 56}, {1, 2},    {0, 0},    {0, 0},    {0, 0},    {256, 54}, {256, 66},
    {0, 0},     {0, 0},     {0, 0},    {32, 17},  {64, 36},  {128, 18}, {64, 18},
};
// Signed, so that it can be compared with a type number that may be negative.
constexpr std::int64_t kTypeCount = std::size(kTypeSizes);

constexpr std::int32_t kF32 = 0;
constexpr std::int32_t kF16 = 1;

}  // namespace

// Nothing is returned for negative numbers, numbers past the table and its {0, 0} entries. A
// returned block size is therefore never zero, and callers divide by it without a test of their
// own.
std::optional<std::pair<std::uint32_t, std::uint32_t>> tensor_type_size(std::int64_t type) noexcept {
  if (type < 0 || type >= kTypeCount || kTypeSizes[type].block == 0) return std::nullopt;
  return std::pair{kTypeSizes[type].block, kTypeSizes[type].bytes};
}

// Maps the file-wide ftype to a tensor type number, which is often different: 2007 leaves 7 after
// the remainder and gives type 8. Negative values are refused first because -1000 would leave 0
// and pass as F32. Each number returned here has a nonzero block in kTypeSizes, and
// check_whisper_model relies on that when it indexes the table directly.
std::optional<std::int32_t> whisper_weight_type(std::int32_t ftype) noexcept {
  if (ftype < 0) return std::nullopt;
  // The quantisation version sits in the thousands (whisper.cpp drops it).
  switch (ftype % 1000) {
    case 0: return 0;    // all F32
    case 1: return 1;    // F16
    case 2: return 2;    // Q4_0
    case 3: return 3;    // Q4_1
    case 7: return 8;    // Q8_0
    case 8: return 6;    // Q5_0
    case 9: return 7;    // Q5_1
    case 10: return 10;  // Q2_K
    case 11: return 11;  // Q3_K
    case 12: return 12;  // Q4_K
    case 13: return 13;  // Q5_K
    case 14: return 14;  // Q6_K
    case 15: return 16;  // IQ2_XXS
    case 16: return 17;  // IQ2_XS
    case 17: return 18;  // IQ3_XXS
    case 18: return 19;  // IQ1_S
    case 19: return 20;  // IQ4_NL
    case 20: return 21;  // IQ3_S
    case 21: return 22;  // IQ2_S
    case 22: return 23;  // IQ4_XS
    case 23: return 29;  // IQ1_M
    case 24: return 30;  // BF16
    case 25: return 39;  // MXFP4
    case 26: return 40;  // NVFP4
    case 27: return 41;  // Q1_0
    case 28: return 42;  // Q2_0
    default: return std::nullopt;
  }
}

// --- whisper.cpp's legacy file -------------------------------------------------------------

namespace {

// The geometry whisper.cpp's mel front end and decoder are written for:
// 30-second windows (1500 audio positions), 448 text positions, the
// vocabularies of the English, multilingual and large-v3 models (its
// special-token numbers and language table cover no others) and 80 or 128
// mel bands over 201 FFT bins.
constexpr std::int32_t kAudioContext = 1500;
constexpr std::int32_t kTextContext = 448;
constexpr std::int32_t kVocabMin = 51864;
constexpr std::int32_t kVocabMax = 51866;
constexpr std::int32_t kFftBins = 201;
// Far above every released model, low enough that no size below overflows.
constexpr std::int32_t kMaxState = 8192;
constexpr std::int32_t kMaxHeads = 256;
constexpr std::int32_t kMaxLayers = 256;
// Caps the memory taken for a name before it is looked up; the names whisper_tensors builds are
// much shorter.
constexpr std::int32_t kMaxTensorName = 128;

// What one tensor must look like. Dimensions beyond those a tensor uses are 1, and `seen` is set
// when the file supplies it, which serves both the duplicate test and the final search for missing
// tensors.
struct Expected {
  std::array<std::int64_t, 4> ne;
  std::int32_t type;
  bool seen = false;
};

// Meant for the shapes from whisper_tensors, whose sizes are bounded by the limits above. The
// largest is the token embedding, at most 8192 x 51866 = 424,886,272 elements.
std::uint64_t element_count(const std::array<std::int64_t, 4>& ne) {
  return static_cast<std::uint64_t>(ne[0]) * static_cast<std::uint64_t>(ne[1]) * static_cast<std::uint64_t>(ne[2]) *
         static_cast<std::uint64_t>(ne[3]);
}

// Lists every tensor the model must hold, by name. The encoder has 7 plus 15 per layer, the
// decoder 4 plus 24 per layer, so 4 layers in each give 7 + 60 + 4 + 96 = 167. The parameters must
// already be range-checked, as the layer counts decide how large the table grows.
std::map<std::string, Expected, std::less<>> whisper_tensors(std::int32_t state, std::int32_t n_mels,
                                                              std::int32_t n_vocab, std::int32_t audio_layers,
                                                              std::int32_t text_layers, std::int32_t wtype) {
  // Their first dimension is 3, which would not fill a quantised type's block, so they are F16
  // whenever the other weights are anything but F32.
  const std::int32_t vtype = wtype == kF32 ? kF32 : kF16;  // the convolutions
  const std::int64_t s = state;
  std::map<std::string, Expected, std::less<>> out;
  auto add = [&](std::string name, std::array<std::int64_t, 4> ne, std::int32_t type) {
    out.emplace(std::move(name), Expected{ne, type});
  };
  // Adds one layer under the prefix `p`: 6 tensors for the norm and feed-forward part and 9 for
  // each attention. `cross` adds the second attention, which the decoder layers have and the
  // encoder layers do not.
  auto block = [&](const std::string& p, bool cross) {
    add(p + "mlp_ln.weight", {s, 1, 1, 1}, kF32);
    add(p + "mlp_ln.bias", {s, 1, 1, 1}, kF32);
    add(p + "mlp.0.weight", {s, 4 * s, 1, 1}, wtype);
    add(p + "mlp.0.bias", {4 * s, 1, 1, 1}, kF32);
    add(p + "mlp.2.weight", {4 * s, s, 1, 1}, wtype);
    add(p + "mlp.2.bias", {s, 1, 1, 1}, kF32);
    for (const std::string a : {"attn", "cross_attn"}) {
      if (a == "cross_attn" && !cross) continue;
      add(p + a + "_ln.weight", {s, 1, 1, 1}, kF32);
      add(p + a + "_ln.bias", {s, 1, 1, 1}, kF32);
      add(p + a + ".query.weight", {s, s, 1, 1}, wtype);
      add(p + a + ".query.bias", {s, 1, 1, 1}, kF32);
      // The key projection has a weight but no bias; a file that carries one is refused as holding
      // an unknown tensor.
      add(p + a + ".key.weight", {s, s, 1, 1}, wtype);
      add(p + a + ".value.weight", {s, s, 1, 1}, wtype);
      add(p + a + ".value.bias", {s, 1, 1, 1}, kF32);
      add(p + a + ".out.weight", {s, s, 1, 1}, wtype);
      add(p + a + ".out.bias", {s, 1, 1, 1}, kF32);
    }
  };
  add("encoder.positional_embedding", {s, kAudioContext, 1, 1}, kF32);
  add("encoder.conv1.weight", {3, n_mels, s, 1}, vtype);
  // The bias shape is {1, s}, not {s}. Shapes are compared exactly, so the leading 1 matters.
  add("encoder.conv1.bias", {1, s, 1, 1}, kF32);
  add("encoder.conv2.weight", {3, s, s, 1}, vtype);
  add("encoder.conv2.bias", {1, s, 1, 1}, kF32);
  add("encoder.ln_post.weight", {s, 1, 1, 1}, kF32);
  add("encoder.ln_post.bias", {s, 1, 1, 1}, kF32);
  for (std::int32_t i = 0; i < audio_layers; ++i) block(std::format("encoder.blocks.{}.", i), false);
  add("decoder.positional_embedding", {s, kTextContext, 1, 1}, kF32);
  add("decoder.token_embedding.weight", {s, n_vocab, 1, 1}, wtype);
  add("decoder.ln.weight", {s, 1, 1, 1}, kF32);
  add("decoder.ln.bias", {s, 1, 1, 1}, kF32);
  for (std::int32_t i = 0; i < text_layers; ++i) block(std::format("decoder.blocks.{}.", i), true);
  return out;
}

std::string shown_name(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    out += u >= 0x20 && u < 0x7f ? c : '?';
  }
  return out;
}

}  // namespace

// Walks the file in its fixed order: magic, eleven hyper-parameters, mel filters, vocabulary, then
// tensors to the end. Filters, tokens and tensor data are skipped, not read. Success means that
// each expected tensor appeared exactly once, with the right shape and size.
std::expected<void, std::string> check_whisper_model(ByteSource& file) {
  Cursor in(file);
  std::uint32_t magic = 0;
  if (!in.le(magic)) return invalid("the file is shorter than its magic number");
  if (magic != 0x67676d6c) return invalid("not a whisper.cpp model file");

  struct Param {
    const char* name;
    std::int32_t value = 0;
  };
  // The order is that of the fields in the file. The structured binding below and the indices
  // given to out_of_range() depend on it, so all three must change together.
  std::array<Param, 11> p = {{{"n_vocab"},
                              {"n_audio_ctx"},
                              {"n_audio_state"},
                              {"n_audio_head"},
                              {"n_audio_layer"},
                              {"n_text_ctx"},
                              {"n_text_state"},
                              {"n_text_head"},
                              {"n_text_layer"},
                              {"n_mels"},
                              {"ftype"}}};
  for (auto& param : p) {
    if (!in.le(param.value)) return invalid("the file ends inside its hyper-parameters");
  }
  const auto [n_vocab, audio_ctx, audio_state, audio_head, audio_layer, text_ctx, text_state, text_head, text_layer,
              n_mels, ftype] = std::array<std::int32_t, 11>{p[0].value, p[1].value, p[2].value, p[3].value, p[4].value,
                                                            p[5].value, p[6].value, p[7].value, p[8].value, p[9].value,
                                                            p[10].value};
  auto out_of_range = [&](std::size_t i) {
    return invalid(std::format("hyper-parameter {} = {} is out of range", p[i].name, p[i].value));
  };
  if (n_vocab < kVocabMin || n_vocab > kVocabMax) return out_of_range(0);
  if (audio_ctx != kAudioContext) return out_of_range(1);
  if (audio_state < 1 || audio_state > kMaxState) return out_of_range(2);
  // The range test comes first so that a head count of 0 never reaches the remainder. A state of
  // 384 with 6 heads passes, with 5 it does not.
  if (audio_head < 1 || audio_head > kMaxHeads || audio_state % audio_head != 0) return out_of_range(3);
  if (audio_layer < 1 || audio_layer > kMaxLayers) return out_of_range(4);
  if (text_ctx != kTextContext) return out_of_range(5);
  // whisper_tensors takes one state width for both encoder and decoder.
  if (text_state != audio_state) return out_of_range(6);
  if (text_head < 1 || text_head > kMaxHeads || text_state % text_head != 0) return out_of_range(7);
  if (text_layer < 1 || text_layer > kMaxLayers) return out_of_range(8);
  if (n_mels != 80 && n_mels != 128) return out_of_range(9);
  const auto wtype = whisper_weight_type(ftype);
  if (!wtype) return invalid(std::format("unknown weight type (ftype {})", ftype));
  const std::uint32_t wblock = kTypeSizes[*wtype].block;
  // Rows of the quantised weights are n_audio_state or four times that long, and a row must fill
  // whole blocks. A state of 384 fits blocks of 32, but with blocks of 256 it leaves 128 and is
  // refused.
  if (audio_state % wblock != 0) {
    return invalid(std::format("n_audio_state {} does not fit the weight type's blocks of {}", audio_state, wblock));
  }

  std::int32_t filter_mels = 0;
  std::int32_t filter_fft = 0;
  if (!in.le(filter_mels) || !in.le(filter_fft)) return invalid("the file ends before its mel filters");
  // Both values now equal known positive numbers, so the product below is small: 4 x 80 x 201 =
  // 64,320 bytes for 80 bands.
  if (filter_mels != n_mels || filter_fft != kFftBins) {
    return invalid(std::format("mel filters of {} x {} do not match the model", filter_mels, filter_fft));
  }
  if (!in.skip(std::uint64_t{4} * static_cast<std::uint64_t>(filter_mels) * static_cast<std::uint64_t>(filter_fft))) {
    return invalid("the mel filters run past the end of the file");
  }

  std::int32_t words = 0;
  if (!in.le(words)) return invalid("the file ends before its vocabulary");
  // Fewer tokens than the model's vocabulary are accepted, more are not.
  if (words < 0 || words > n_vocab) return invalid(std::format("vocabulary of {} tokens for a model of {}", words, n_vocab));
  for (std::int32_t i = 0; i < words; ++i) {
    std::uint32_t length = 0;
    // Each round consumes at least the 4 length bytes, so a count that is too high ends with an
    // error at the file's end. A token of length 0 is accepted.
    if (!in.le(length) || !in.skip(length)) return invalid(std::format("vocabulary token {} runs past the end of the file", i));
  }

  auto expected = whisper_tensors(audio_state, n_mels, n_vocab, audio_layer, text_layer, *wtype);
  // The loader stops where fewer bytes remain than a tensor header holds.
  constexpr std::uint64_t kTensorHeader = 12;
  while (in.remaining() >= kTensorHeader) {
    std::int32_t n_dims = 0, length = 0, ttype = 0;
    // The loop condition has established that these three 4-byte fields lie within the file.
    in.le(n_dims);
    in.le(length);
    in.le(ttype);
    if (n_dims < 0 || n_dims > 4) return invalid(std::format("a tensor with {} dimensions", n_dims));
    // Dimensions the file leaves out stay 1, so a one-dimensional tensor compares equal to {s, 1,
    // 1, 1}.
    std::array<std::int64_t, 4> ne = {1, 1, 1, 1};
    for (std::int32_t d = 0; d < n_dims; ++d) {
      std::int32_t n = 0;
      if (!in.le(n)) return invalid("the file ends inside a tensor header");
      // No sign test is needed: expected dimensions are all positive, so a negative one fails the
      // shape comparison.
      ne[static_cast<std::size_t>(d)] = n;
    }
    if (length < 1 || length > kMaxTensorName) return invalid(std::format("a tensor name of {} bytes", length));
    std::string name(static_cast<std::size_t>(length), '\0');
    if (!in.bytes(name.data(), name.size())) return invalid("the file ends inside a tensor header");
    const auto it = expected.find(name);
    // The name is still arbitrary bytes here and goes through shown_name(). Past this point it
    // equals a key of the table, so later messages print it as it is.
    if (it == expected.end()) return invalid(std::format("unknown tensor '{}'", shown_name(name)));
    Expected& want = it->second;
    if (want.seen) return invalid(std::format("tensor '{}' appears twice", name));
    want.seen = true;
    if (ne != want.ne) return invalid(std::format("tensor '{}' has the wrong shape", name));
    const auto stored = tensor_type_size(ttype);
    if (!stored) return invalid(std::format("tensor '{}' has unknown type {}", name, ttype));
    const TypeSize want_size = kTypeSizes[want.type];
    const std::uint64_t elements = element_count(want.ne);
    // The division is exact: block sizes above 1 occur only for weights whose rows were checked to
    // fill whole blocks.
    const std::uint64_t nbytes = elements / want_size.block * want_size.bytes;
    // The loader's own size test: the stored type's bytes per element
    // against the expected type's block.
    if (elements * stored->second / want_size.block != nbytes) {
      return invalid(std::format("tensor '{}' has the wrong size for type {}", name, ttype));
    }
    // The next tensor header follows directly after the data, with no padding between them.
    if (!in.skip(nbytes)) return invalid(std::format("tensor '{}' runs past the end of the file", name));
  }
  // Also catches a file cut off between tensors, where the loop above ends without an error. The
  // map is sorted, so the alphabetically first missing name is reported.
  for (const auto& [name, want] : expected) {
    if (!want.seen) return invalid(std::format("tensor '{}' is missing", name));
  }
  return {};
}

// --- GGUF --------------------------------------------------------------------------------------

namespace {

// The values are the type numbers stored in the file and the indices of kGgufScalarSize, so the
// order is fixed. kGgufTypeCount bounds the range test.
enum GgufType : std::int32_t {
  kU8 = 0, kI8, kU16, kI16, kU32, kI32, kF32v, kBool, kString, kArray, kU64, kI64, kF64, kGgufTypeCount
};

// Strings and arrays have no fixed width and hold 0 here; check_gguf_model handles both before it
// divides by an entry.
constexpr std::uint64_t kGgufScalarSize[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
// Far above real models (tens of keys, a few thousand tensors); bounds the
// duplicate test's tables.
constexpr std::uint64_t kMaxGgufKeys = 1 << 16;
// At this limit SeenNames holds 327,681 slots of 16 bytes, about 5 MiB.
constexpr std::uint64_t kMaxGgufTensors = 1 << 18;
constexpr std::uint64_t kMaxGgufString = 1ull << 30;  // ggml's own limit
constexpr std::uint64_t kMaxGgmlName = 64;            // GGML_MAX_NAME, terminator included
// Applies when the file has no general.alignment key.
constexpr std::uint64_t kDefaultAlignment = 32;
// Keys are dotted names of a few dozen bytes and architectures single
// words; a longer one is damage, and is never read into memory.
constexpr std::uint64_t kMaxGgufKeyName = 256;
constexpr std::uint64_t kMaxArchitectureName = 64;
constexpr std::string_view kArchitectureKey = "general.architecture";

// A string's length, within the file and ggml's limit; its bytes are left
// unread.
std::optional<std::uint64_t> string_length(Cursor& in) {
  std::uint64_t length = 0;
  // The last test counts the bytes after the length field, so a caller can go on to skip or read
  // that many within the file.
  if (!in.le(length) || length > kMaxGgufString || length > in.remaining()) return std::nullopt;
  return length;
}

// A string whose bytes the check does not need: passed over by seeking,
// whatever its length.
bool skip_string(Cursor& in) {
  const auto length = string_length(in);
  return length && in.skip(*length);
}

// A string of `length` bytes (already checked against the file and kept
// small by the caller) read whole.
bool read_string(Cursor& in, std::uint64_t length, std::string* out) {
  out->assign(static_cast<std::size_t>(length), '\0');
  return in.bytes(out->data(), out->size());
}

// SipHash-2-4 of `bytes` under `key`.
std::uint64_t siphash(const std::array<std::uint64_t, 2>& key, std::string_view bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ull ^ key[0], v1 = 0x646f72616e646f6dull ^ key[1];
  std::uint64_t v2 = 0x6c7967656e657261ull ^ key[0], v3 = 0x7465646279746573ull ^ key[1];
  // Called with shifts from 13 to 32, so 64 - b never reaches 64, a shift C++ leaves undefined.
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  // Mixes in one 64-bit word with two rounds, the 2 in the algorithm's name; the four closing
  // rounds are the 4.
  auto absorb = [&](std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  };
  // The part that fills whole words: of 20 bytes, 16 go in as two words and 4 are left for the
  // last one.
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (std::size_t j = 0; j < 8; ++j) m |= std::uint64_t{static_cast<unsigned char>(bytes[i + j])} << (8 * j);
    absorb(m);
  }
  // The last word carries the length's low byte on top and up to 7 leftover bytes below it, so
  // they cannot overlap. It is absorbed even when nothing is left over, so an empty name is hashed
  // too.
  std::uint64_t last = std::uint64_t{bytes.size() & 0xff} << 56;
  for (std::size_t j = 0; whole + j < bytes.size(); ++j) {
    last |= std::uint64_t{static_cast<unsigned char>(bytes[whole + j])} << (8 * j);
  }
  absorb(last);
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The names met so far (the keys, or the tensors' names), for the duplicate
// test, in 16 bytes each however long they are: a keyed hash of the name and
// where the name lies in the file. The hash key is drawn anew for every
// check, so no file can make its names collide on purpose; a hash met again
// is confirmed against the earlier name's own bytes, read back from the
// file. Sized once for the count the header gives (already bounded).
class SeenNames {
 public:
  // `unreadable` says that an earlier name could not be read back, so whether the new one is a
  // duplicate remains unknown.
  enum class Added { first, again, unreadable };

  // With at most `count` names added, some slot always stays empty, which is what ends the search
  // in add(). A count of 100 gives 126 slots, and 0 gives 1, so the remainder there never divides
  // by zero. The table does not grow: adding more names than announced would break this.
  SeenNames(ByteSource& file, std::uint64_t count)
      : file_(file), slots_(static_cast<std::size_t>(count + count / 4 + 1)) {
    try {
      // std::random_device may throw when no source is available, and the check should go on
      // without one.
      std::random_device random;
      // Each draw gives 32 bits, so two of them fill one word of the key.
      for (auto& word : key_) word = std::uint64_t{random()} << 32 | random();
    } catch (const std::exception&) {
      // No random source: a key from the clock still differs run to run.
      const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      key_ = {now, now * 0x9e3779b97f4a7c15ull};
    }
  }

  // `name` is the string whose length field lies at `at` in the file, its
  // bytes right after it.
  Added add(std::string_view name, std::uint64_t at) {
    // Starts at the slot the hash selects and steps forward, wrapping at the end, until it meets
    // an empty slot or the same name. Different names with equal hashes end up in different slots.
    const std::uint64_t hash = siphash(key_, name);
    std::size_t i = static_cast<std::size_t>(hash % slots_.size());
    for (;; i = (i + 1) % slots_.size()) {
      Slot& slot = slots_[i];
      if (slot.at == 0) {
        // The offset is stored plus one, because 0 marks an empty slot; it is taken off again
        // before the name is read back.
        slot = Slot{hash, at + 1};
        return Added::first;
      }
      if (slot.hash != hash) continue;
      // Three outcomes: no value when the read failed, true for the same name, and false for a
      // different name with the same hash, in which case the search moves on.
      const auto same = same_name(slot.at - 1, name);
      if (!same) return Added::unreadable;
      if (*same) return Added::again;
    }
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t at = 0;  // where the name's length lies, plus one; 0: empty
  };

  // Reads at absolute offsets directly from the source, so the Cursor walking the same file keeps
  // its place.
  std::optional<bool> same_name(std::uint64_t at, std::string_view name) {
    unsigned char length[8];
    if (!file_.read(at, length, sizeof length)) return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < 8; ++i) n |= std::uint64_t{length[i]} << (8 * i);
    // Comparing lengths first means the buffer below is sized by the new name, which the caller
    // has already bounded.
    if (n != name.size()) return false;
    std::string earlier(name.size(), '\0');
    if (!file_.read(at + 8, earlier.data(), earlier.size())) return std::nullopt;
    return earlier == name;
  }

  // Held by reference: the source must outlive this object and still hold the same bytes when
  // names are read back.
  ByteSource& file_;
  std::vector<Slot> slots_;
  std::array<std::uint64_t, 2> key_{};
};

// Binary search needs llama_architectures() sorted in the order of operator<; an entry out of
// place could be missed and its models refused.
bool known_architecture(std::string_view name) {
  return std::ranges::binary_search(llama_architectures(), name);
}

}  // namespace

// Goes through the keys first, since they may change the alignment, then the tensor descriptions,
// and last tests the data ranges, whose start is known only after the final description. Array
// contents and tensor data are never loaded.
std::expected<void, std::string> check_gguf_model(ByteSource& file) {
  Cursor in(file);
  char magic[4] = {};
  if (!in.bytes(magic, sizeof magic)) return invalid("the file is shorter than its magic number");
  const std::string_view magic_text(magic, 4);
  if (magic_text == "ggml" || magic_text == "ggjt" || magic_text == "ggla") {
    return invalid(std::format("the file is in the older '{}' format, which the notes engine no longer reads", magic_text));
  }
  if (magic_text != "GGUF") return invalid("not a GGUF file");

  std::uint32_t version = 0;
  std::int64_t n_tensors = 0, n_kv = 0;
  if (!in.le(version) || !in.le(n_tensors) || !in.le(n_kv)) return invalid("the file ends inside its GGUF header");
  if (version != 2 && version != 3) return invalid(std::format("GGUF version {} is not supported", version));
  // A key takes at least 13 bytes, a tensor's description at least 24.
  if (n_kv < 0 || static_cast<std::uint64_t>(n_kv) > kMaxGgufKeys ||
      static_cast<std::uint64_t>(n_kv) > in.remaining() / 13) {
    return invalid(std::format("{} keys cannot fit in the file", n_kv));
  }
  // The 24 bytes are 8 for the name length, 4 for the dimension count, 4 for the type and 8 for
  // the offset. With 240 bytes left, at most 10 tensors are believed, which keeps a false count
  // from reserving large tables.
  if (n_tensors < 0 || static_cast<std::uint64_t>(n_tensors) > kMaxGgufTensors ||
      static_cast<std::uint64_t>(n_tensors) > in.remaining() / 24) {
    return invalid(std::format("{} tensors cannot fit in the file", n_tensors));
  }
  // The loader builds a model from its tensors: a file of none is no model.
  if (n_tensors == 0) return invalid("the file holds no tensors");

  SeenNames keys(file, static_cast<std::uint64_t>(n_kv));
  std::uint64_t alignment = kDefaultAlignment;
  bool architecture = false;
  // One buffer for every name: a name costs no allocation of its own.
  std::string key;
  for (std::int64_t i = 0; i < n_kv; ++i) {
    // Taken before the length is read, because SeenNames expects the position of the length field.
    const std::uint64_t key_at = in.pos();
    const auto key_length = string_length(in);
    if (!key_length) return invalid(std::format("key {} runs past the end of the file", i));
    if (*key_length == 0) return invalid(std::format("key {} is empty", i));
    if (*key_length > kMaxGgufKeyName) return invalid(std::format("key {} has a name of {} bytes", i, *key_length));
    if (!read_string(in, *key_length, &key)) return invalid(std::format("key {} runs past the end of the file", i));
    switch (keys.add(key, key_at)) {
      case SeenNames::Added::first: break;
      case SeenNames::Added::again: return invalid(std::format("key '{}' appears twice", shown_name(key)));
      case SeenNames::Added::unreadable: return invalid("the file could not be read again");
    }
    std::int32_t type = 0;
    if (!in.le(type)) return invalid("the file ends inside a key");
    std::uint64_t count = 1;
    // Remembered now because `type` is overwritten with the element type next. A single value is
    // then treated as an array with a count of 1.
    const bool array = type == kArray;
    if (array && (!in.le(type) || !in.le(count))) return invalid("the file ends inside a key");
    // kArray can only still be here as an element type, so this refuses arrays of arrays. It also
    // keeps the index into kGgufScalarSize in range.
    if (type < 0 || type >= kGgufTypeCount || type == kArray) {
      return invalid(std::format("key '{}' has unknown type {}", shown_name(key), type));
    }
    if (key == "general.alignment") {
      std::uint32_t value = 0;
      if (array || type != kU32 || !in.le(value)) return invalid("general.alignment is not a 32-bit number");
      // A power of two shares no bit with its predecessor: 32 & 31 is 0, while 48 & 47 is 32. Zero
      // is refused separately, as it would pass the bit test and later be a divisor.
      if (value == 0 || (value & (value - 1)) != 0) return invalid(std::format("alignment {} is not a power of two", value));
      alignment = value;
      continue;
    }
    if (key == kArchitectureKey) {
      if (array || type != kString) return invalid("general.architecture is not a string");
      const auto length = string_length(in);
      if (!length) return invalid("key 'general.architecture' runs past the end of the file");
      if (*length > kMaxArchitectureName) return invalid(std::format("an architecture name of {} bytes", *length));
      std::string name;
      if (!read_string(in, *length, &name)) return invalid("key 'general.architecture' runs past the end of the file");
      if (!known_architecture(name)) {
        return invalid(std::format("architecture '{}' is not one the notes engine can run", shown_name(name)));
      }
      architecture = true;
      continue;
    }
    if (type == kString) {
      // Each string takes at least its 8 length bytes, so an impossible count is refused before
      // the loop starts.
      if (count > in.remaining() / 8) return invalid(std::format("key '{}' runs past the end of the file", shown_name(key)));
      for (std::uint64_t k = 0; k < count; ++k) {
        if (!skip_string(in)) return invalid(std::format("key '{}' runs past the end of the file", shown_name(key)));
      }
      continue;
    }
    // Never 0 here: strings were handled above and arrays refused.
    const std::uint64_t width = kGgufScalarSize[type];
    // Dividing avoids count * width, which could wrap for a huge count. After this test the skip
    // below stays within the file, so its result is not looked at.
    if (count > in.remaining() / width) return invalid(std::format("key '{}' runs past the end of the file", shown_name(key)));
    in.skip(count * width);
  }
  if (!architecture) return invalid("the file names no model architecture (general.architecture)");

  // A separate set, so a tensor may carry the same name as a key.
  SeenNames names(file, static_cast<std::uint64_t>(n_tensors));
  // Where each tensor's data ends, from the data section's start.
  std::vector<std::uint64_t> ends;
  ends.reserve(static_cast<std::size_t>(n_tensors));
  // Where the next tensor must start, relative to the data section; it grows by each tensor's
  // padded size.
  std::uint64_t expected_offset = 0;
  std::string name;
  for (std::int64_t i = 0; i < n_tensors; ++i) {
    const std::uint64_t name_at = in.pos();
    const auto name_length = string_length(in);
    if (!name_length) return invalid(std::format("tensor {} runs past the end of the file", i));
    // The limit includes the terminator, so 63 bytes is the longest name accepted.
    if (*name_length >= kMaxGgmlName) return invalid(std::format("tensor {} has a name of {} bytes", i, *name_length));
    if (!read_string(in, *name_length, &name)) return invalid(std::format("tensor {} runs past the end of the file", i));
    switch (names.add(name, name_at)) {
      case SeenNames::Added::first: break;
      case SeenNames::Added::again: return invalid(std::format("tensor '{}' appears twice", shown_name(name)));
      case SeenNames::Added::unreadable: return invalid("the file could not be read again");
    }
    std::uint32_t n_dims = 0;
    if (!in.le(n_dims)) return invalid("the file ends inside a tensor description");
    if (n_dims > 4) return invalid(std::format("tensor '{}' has {} dimensions", shown_name(name), n_dims));
    std::array<std::int64_t, 4> ne = {1, 1, 1, 1};
    for (std::uint32_t d = 0; d < n_dims; ++d) {
      if (!in.le(ne[d])) return invalid("the file ends inside a tensor description");
      if (ne[d] < 0) return invalid(std::format("tensor '{}' has a negative dimension", shown_name(name)));
    }
    std::uint64_t elements = 1;
    for (const std::int64_t n : ne) {
      // Tests by division before multiplying, so the product stays within INT64_MAX. A dimension
      // of 0 is left out of the division and makes the count 0.
      if (n != 0 && elements > static_cast<std::uint64_t>(INT64_MAX) / static_cast<std::uint64_t>(n)) {
        return invalid(std::format("tensor '{}' has too many elements", shown_name(name)));
      }
      elements *= static_cast<std::uint64_t>(n);
    }
    std::int32_t type = 0;
    std::uint64_t offset = 0;
    if (!in.le(type) || !in.le(offset)) return invalid("the file ends inside a tensor description");
    const auto size = tensor_type_size(type);
    if (!size) return invalid(std::format("tensor '{}' has unknown type {}", shown_name(name), type));
    // A row is ne[0] elements long: 100 elements in blocks of 32 leave 4 over and are refused.
    // This also makes the division into blocks below exact.
    if (static_cast<std::uint64_t>(ne[0]) % size->first != 0) {
      return invalid(std::format("tensor '{}' rows do not fill whole blocks", shown_name(name)));
    }
    const std::uint64_t blocks = elements / size->first;
    // Staying below half the 64-bit range leaves room to add the alignment when rounding up,
    // without wrapping.
    if (blocks > UINT64_MAX / 2 / size->second) return invalid(std::format("tensor '{}' is too large", shown_name(name)));
    const std::uint64_t bytes = blocks * size->second;
    // Tensors must follow one another in the order described, so a gap, an overlap or a swapped
    // pair shows up as a wrong offset.
    if (offset != expected_offset) {
      return invalid(std::format("tensor '{}' is at offset {} where {} was expected", shown_name(name), offset,
                                 expected_offset));
    }
    // Rounds up to the alignment: 100 bytes at 32 give 131 / 32 = 4 whole steps, so 128, and the
    // next tensor is expected 128 bytes further on.
    const std::uint64_t padded = (bytes + alignment - 1) / alignment * alignment;
    if (padded > UINT64_MAX / 2 - expected_offset) return invalid(std::format("tensor '{}' is too large", shown_name(name)));
    expected_offset += padded;
    // The unpadded end is kept, so a file may stop right after its last tensor without the
    // padding.
    ends.push_back(offset + bytes);
  }
  // The data section starts at the next aligned file position: descriptions ending at 1000 with
  // alignment 32 put it at 1024.
  const std::uint64_t data = (in.pos() + alignment - 1) / alignment * alignment;
  // Must come before the loop, whose subtraction would wrap if the data started past the end.
  if (data > file.size()) return invalid("the tensor data starts past the end of the file");
  for (std::size_t i = 0; i < ends.size(); ++i) {
    if (ends[i] > file.size() - data) return invalid(std::format("tensor {} runs past the end of the file", i));
  }
  return {};
}

}  // namespace app_lib::common
