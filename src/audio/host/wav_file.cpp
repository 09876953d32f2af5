/*
 * Converts between RIFF/WAVE bytes and interleaved floats. read_wav loads the whole file, walks
 * its chunks until it meets the audio data and has decode turn each sample into a float, using the
 * encoding from the format chunk that must come earlier. write_wav builds a complete file in
 * memory with a fixed 44-byte header and puts it in place by a rename. Multi-byte header fields go
 * through the little-endian helpers, so the result does not depend on the host's byte order.
 */
#include "audio/host/wav_file.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace app_lib::audio::host {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// A fixture never needs more; a broken header must not make us allocate gigabytes.
constexpr std::uint64_t kMaxDataBytes = std::uint64_t{1} << 30;

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned 32 bits before its shift, because a top byte of 128 or more
// shifted by 24 would not fit a signed int.
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

void put16(std::vector<unsigned char>& out, std::uint16_t v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
}
void put32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

// Reads one sample at `p`, which must have bits / 8 readable bytes. Every format other than float
// is taken as PCM here, so the caller has to reject other codes first. Integers are divided by
// 2^(bits-1), which makes the smallest value exactly -1 and keeps the largest just below 1.
std::expected<float, std::string> decode(const unsigned char* p, std::uint16_t format, std::uint16_t bits) {
  if (format == kFormatFloat) {
    if (bits == 32) return std::bit_cast<float>(le32(p));
    if (bits == 64) {
      const std::uint64_t raw = std::uint64_t{le32(p)} | (std::uint64_t{le32(p + 4)} << 32);
      return static_cast<float>(std::bit_cast<double>(raw));
    }
  } else {
    switch (bits) {
      // 8-bit WAV samples are unsigned with silence at 128, unlike the wider signed ones: 0 gives
      // -1 and 192 gives 0.5.
      case 8: return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
      case 16: return static_cast<float>(static_cast<std::int16_t>(le16(p))) / 32768.0f;
      case 24: {
        std::int32_t v = static_cast<std::int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
        // Extends the sign of the 24-bit value: 0xFFFFFF is 16777215, and subtracting 16777216
        // gives -1.
        if (v & 0x800000) v -= 0x1000000;
        return static_cast<float>(v) / 8388608.0f;
      }
      case 32: return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(le32(p))) / 2147483648.0);
      default: break;
    }
  }
  return std::unexpected("unsupported WAV sample encoding: format " + std::to_string(format) + ", " +
                         std::to_string(bits) + " bits");
}

}  // namespace

std::expected<WavAudio, std::string> read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open WAV file " + path.string());
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return std::unexpected("not a RIFF/WAVE file: " + path.string());
  }
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  bool have_format = false;
  std::size_t pos = 12;
  // A chunk header takes 8 bytes, a name and a size; fewer bytes left at the end are ignored.
  // Chunks of unknown name are skipped.
  while (pos + 8 <= bytes.size()) {
    const unsigned char* chunk = bytes.data() + pos;
    const std::uint64_t size = le32(chunk + 4);
    const std::size_t body = pos + 8;
    const std::size_t available = bytes.size() - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // The basic fields fill 16 bytes, so this check covers all the fixed offsets read below; the
      // extensible layout needs 40.
      if (size < 16 || size > available) return std::unexpected("malformed WAV format chunk");
      format = le16(chunk + 8);
      channels = le16(chunk + 10);
      rate = le32(chunk + 12);
      bits = le16(chunk + 22);
      if (format == kFormatExtensible) {
        if (size < 40) return std::unexpected("malformed WAV format chunk");
        format = le16(chunk + 8 + 24);  // the sub-format's leading code
      }
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) return std::unexpected("WAV data before its format");
      // Rules out the zero divisors of the count below and sample sizes that are not whole bytes.
      if (channels == 0 || rate == 0 || bits == 0 || bits % 8 != 0) return std::unexpected("malformed WAV format chunk");
      if (format != kFormatPcm && format != kFormatFloat) {
        return std::unexpected("unsupported WAV sample encoding: format " + std::to_string(format));
      }
      // Streams written without knowing their length say 0 or too much.
      const std::uint64_t length = std::min<std::uint64_t>(size == 0 ? available : size, available);
      if (length > kMaxDataBytes) return std::unexpected("WAV data too large");
      const std::size_t sample_bytes = bits / 8;
      // Rounds down to whole frames: 10 bytes of 16-bit stereo hold 5 samples, of which 4 are
      // kept.
      const std::size_t count = static_cast<std::size_t>(length) / sample_bytes / channels * channels;
      WavAudio audio;
      audio.sample_rate = rate;
      audio.channels = channels;
      audio.samples.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        auto sample = decode(bytes.data() + body + i * sample_bytes, format, bits);
        if (!sample) return std::unexpected(sample.error());
        audio.samples.push_back(*sample);
      }
      return audio;
    }
    // Chunks start at even offsets, so an odd size is followed by a pad byte: size 5 advances by
    // 6. The sum is made in 64 bits and capped at the bytes left, so `pos` cannot run past the
    // end.
    pos = body + static_cast<std::size_t>(std::min<std::uint64_t>(size + (size & 1), available));
    if (size > available) break;
  }
  return std::unexpected("WAV file without audio data: " + path.string());
}

std::expected<void, std::string> write_wav(const std::filesystem::path& path, const WavAudio& audio,
                                           WavEncoding encoding) {
  if (audio.channels == 0 || audio.sample_rate == 0) return std::unexpected("WAV needs a rate and channels");
  const std::uint16_t bits = encoding == WavEncoding::pcm16 ? 16 : 32;
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(audio.samples.size() * (bits / 8));
  std::vector<unsigned char> out;
  out.reserve(44 + data_bytes);
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own 8-byte header: 4 bytes for WAVE, 24 for the format chunk and
  // 8 for the data header make 36. For 100 samples of pcm16 the data is 200 bytes and this field
  // 236. Both encodings use an even number of bytes per sample, so no pad byte is needed.
  put32(out, 36 + data_bytes);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(out, 16);
  put16(out, encoding == WavEncoding::pcm16 ? kFormatPcm : kFormatFloat);
  put16(out, audio.channels);
  put32(out, audio.sample_rate);
  put32(out, audio.sample_rate * audio.channels * (bits / 8));
  put16(out, static_cast<std::uint16_t>(audio.channels * (bits / 8)));
  put16(out, bits);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put32(out, data_bytes);
  for (float sample : audio.samples) {
    if (encoding == WavEncoding::float32) {
      put32(out, std::bit_cast<std::uint32_t>(sample));
    } else {
      // NaN is replaced first because clamp would let it through to lround, which has no defined
      // result for it.
      const float clamped = std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f);
      const long scaled = std::lround(static_cast<double>(clamped) * 32768.0);
      // The second clamp is for full scale: 1.0 scales to 32768, one more than 16 bits hold, and
      // becomes 32767.
      put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(scaled, -32768L, 32767L))));
    }
  }
  // Appending to the name keeps the temporary file in the target's directory, so the rename need
  // not cross file systems.
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) return std::unexpected("cannot write " + temporary.string());
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!file) return std::unexpected("cannot write " + temporary.string());
  }
  std::error_code error;
  // The stream's scope has ended by now, so the file is closed before it is renamed.
  std::filesystem::rename(temporary, path, error);
  if (error) return std::unexpected("cannot write " + path.string() + ": " + error.message());
  return {};
}

}  // namespace app_lib::audio::host
