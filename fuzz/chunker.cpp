// The transcript chunker.
#include <cmath>

#include "fuzz_support.h"
#include "summary/processor/chunker.h"

namespace processor = app_lib::summary::processor;

namespace {

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. A two-byte
// letter such as C3 A9 counts once.
std::size_t scalars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The chunk size runs from 1 to 64 and the overlap from 0 to chunk size + 7, so overlaps as
  // large as the chunk or larger are tried too.
  const std::uint64_t chunk_size = 1 + data[0] % 64;
  const std::uint64_t overlap = data[1] % (chunk_size + 8);
  const std::string_view text = fuzz::text(data + 2, size - 2);
  const auto chunks = processor::chunk_text(text, chunk_size, overlap);
  fuzz::require(text.empty() == chunks.empty(), "chunks of nothing, or no chunk of something");
  const auto limit = static_cast<std::size_t>(std::ceil(static_cast<double>(chunk_size) * processor::kCharsPerToken));
  std::size_t from = 0;
  for (const auto& chunk : chunks) {
    fuzz::require(!chunk.empty(), "an empty chunk");
    // The limit is in characters, not bytes, and a text returned as one chunk is exempt from it.
    fuzz::require(chunks.size() == 1 || scalars(chunk) <= limit, "a chunk longer than its limit");
    // Chunks are pieces of the text, in order.
    const auto at = text.find(chunk, from);
    fuzz::require(at != std::string_view::npos, "a chunk that is not a piece of the text in order");
    // The search resumes one byte past the chunk's start, not past its end, because neighbouring
    // chunks may overlap.
    from = at + 1;
  }
  if (!chunks.empty()) fuzz::require(text.ends_with(chunks.back()), "the last chunk does not end the text");
  return 0;
}
