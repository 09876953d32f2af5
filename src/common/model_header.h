#pragma once
// Model files checked before a library reads them: first the magic number,
// then, for the formats whose loaders abort the process on bad input
// (whisper.cpp's legacy file, GGUF), the whole layout: every count, length,
// type and size against the file, without reading the weights. A file
// that fails is refused with our own message rather than handed to a
// loader.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <utility>

namespace app_lib::common {

inline constexpr std::size_t kModelMagicBytes = 4;

// A speech model: one of the GGML/GGUF magic numbers read as a
// little-endian 32-bit word, in either byte order. `head` is the file's
// first bytes (fewer than four: false).
bool is_ggml_magic(std::span<const unsigned char> head) noexcept;

// A notes model's magic number, a download's first test: "GGUF", "ggml",
// "ggjt" or "ggla" in the first four bytes (check_gguf_model then refuses
// all but GGUF).
// Errors: "failed to fill whole buffer" for fewer than four bytes, else
// "Invalid model file: magic number [a, b, c, d] doesn't match GGUF/GGML".
std::expected<void, std::string> check_gguf_magic(std::span<const unsigned char> head);

// Random access to the bytes of a model file.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const noexcept = 0;
  // Exactly `n` bytes at `offset`; false when they are not all there or the
  // read fails.
  virtual bool read(std::uint64_t offset, void* out, std::size_t n) = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const unsigned char> bytes) noexcept : bytes_(bytes) {}
  std::uint64_t size() const noexcept override { return bytes_.size(); }
  bool read(std::uint64_t offset, void* out, std::size_t n) override;

 private:
  std::span<const unsigned char> bytes_;
};

// An open regular file, read ahead in blocks (the headers are read a few
// bytes at a time). Never blocks on a FIFO: anything but a regular file is
// refused on opening.
class FileSource final : public ByteSource {
 public:
  // Errors: the system's error text.
  static std::expected<FileSource, std::string> open(const std::filesystem::path& path);
  // Takes an open descriptor (closed here on failure): a loader that checks
  // a file and then reads it keeps to the one inode it opened.
  static std::expected<FileSource, std::string> adopt(int fd);
  FileSource(FileSource&& other) noexcept;
  FileSource& operator=(FileSource&&) = delete;
  ~FileSource() override;
  std::uint64_t size() const noexcept override { return size_; }
  bool read(std::uint64_t offset, void* out, std::size_t n) override;
  // The open file, for a loader that reads on from the checked bytes.
  int descriptor() const noexcept { return fd_; }

 private:
  FileSource(int fd, std::uint64_t size);
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t buffer_at_ = 0;
  std::size_t buffered_ = 0;
  std::unique_ptr<unsigned char[]> buffer_;
};

// A ggml tensor type as the installed ggml sizes it: {elements per block,
// bytes per block}; none for removed and unknown types.
std::optional<std::pair<std::uint32_t, std::uint32_t>> tensor_type_size(std::int64_t type) noexcept;

// The tensor type whisper.cpp takes for a model's `ftype`; none where ggml
// would abort the process on it.
std::optional<std::int32_t> whisper_weight_type(std::int32_t ftype) noexcept;

// whisper.cpp's legacy model file (magic 0x67676d6c), walked as its loader
// reads it: hyper-parameters in the ranges its encoder and decoder are
// built for, the weight type a known one, the mel filter bank and the
// vocabulary within the file, and exactly the tensors the hyper-parameters
// call for, each with the expected shape, a known type of matching size and
// its data inside the file. The error says what is wrong, starting with
// "Invalid model file: ".
std::expected<void, std::string> check_whisper_model(ByteSource& file);

// A notes model the installed libllama can load: a GGUF file (version 2 or
// 3) walked as ggml's reader takes it: counts bounded by the file, keys and
// strings within it, known value types, "general.alignment" a 32-bit power
// of two, "general.architecture" one of llama_architectures(), at least one
// tensor, tensor names, dimensions and types valid, and every tensor's data,
// at the offset the reader expects, inside the file. Files with the older
// notes magics ("ggml", "ggjt", "ggla") are refused: libllama reads none.
// Memory stays within a small bound whatever the file says: a name's
// length is checked before it is read, each name leaves only a hash and its
// place in the file for the duplicate test, and other strings are passed
// over unread.
// Errors start with "Invalid model file: ".
std::expected<void, std::string> check_gguf_model(ByteSource& file);

}  // namespace app_lib::common
