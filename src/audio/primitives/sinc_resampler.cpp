/*
 * Converts mono audio between two sample rates by weighting a run of input samples with a
 * tabulated windowed sinc. Creating a converter checks the parameters, reduces the rates to a
 * fraction, fetches or builds a table and seeds the history with zeros. Each process call appends
 * a chunk, walks the output positions that the received samples now cover, and interpolates
 * between neighbouring table points. Positions are kept as integers, so the step between outputs
 * stays exact across calls. Finished tables sit in a mutex-guarded, process-wide cache, while all
 * other state belongs to one converter and has no locking.
 */
#include "audio/primitives/sinc_resampler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <format>
#include <mutex>
#include <numbers>
#include <numeric>
#include <tuple>

namespace app_lib::audio::audio_processing {

struct SincTable {
  std::size_t sinc_len;
  std::size_t oversampling;
  // oversampling rows of sinc_len taps; row p, tap i weighs the input sample
  // i - sinc_len/2 + 1 places after the grid point's whole input index.
  std::vector<float> taps;

  // p must be below oversampling; nothing checks it here, and grid_value guarantees it through its
  // floor division.
  const float* row(std::size_t p) const { return taps.data() + p * sinc_len; }
};

namespace {

// Together with 32-bit rates this bound keeps rem * oversampling_ in process below 2^48, well
// inside 64 bits.
constexpr std::size_t kMaxOversampling = 65536;
constexpr std::size_t kMaxSincLen = 65536;
constexpr std::size_t kCachedTables = 16;

double blackman_harris2(double x) {
  // x in [0, 1], 0.5 at the kernel's centre.
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  const double w = 2.0 * std::numbers::pi * x;
  const double bh = a0 - a1 * std::cos(w) + a2 * std::cos(2.0 * w) - a3 * std::cos(3.0 * w);
  return bh * bh;
}

double sinc(double x) {
  // The exact comparison avoids 0/0. It is reached in row 0 at tap sinc_len/2 - 1, which lies
  // right on the grid point.
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

std::shared_ptr<const SincTable> build_table(std::size_t sinc_len, std::size_t oversampling, double cutoff) {
  auto table = std::make_shared<SincTable>();
  table->sinc_len = sinc_len;
  table->oversampling = oversampling;
  table->taps.resize(sinc_len * oversampling);
  const double half = static_cast<double>(sinc_len) / 2.0;
  // Weights stay in double until the scale is known, since that depends on the sum over the whole
  // table.
  std::vector<double> values(table->taps.size());
  double sum = 0.0;
  for (std::size_t p = 0; p < oversampling; ++p) {
    for (std::size_t i = 0; i < sinc_len; ++i) {
      // Distance from the tap's input sample to the grid point, in input samples.
      const double u = half - 1.0 - static_cast<double>(i) + static_cast<double>(p) / static_cast<double>(oversampling);
      // u runs from -half up to just below half, so the window argument stays in [0, 1). Scaling
      // by cutoff both widens the sinc and lowers its height to match.
      const double value = cutoff * sinc(cutoff * u) * blackman_harris2((u + half) / static_cast<double>(sinc_len));
      values[p * sinc_len + i] = value;
      sum += value;
    }
  }
  // Unity gain at DC, on average over the rows.
  const double scale = static_cast<double>(oversampling) / sum;
  for (std::size_t j = 0; j < values.size(); ++j) table->taps[j] = static_cast<float>(values[j] * scale);
  return table;
}

// Converters with equal parameters share one table: a 512 x 512 one is 1 MB
// and costs milliseconds to build, too much for every one-shot conversion.
std::shared_ptr<const SincTable> shared_table(std::size_t sinc_len, std::size_t oversampling, double cutoff) {
  using Key = std::tuple<std::size_t, std::size_t, std::uint64_t>;
  static std::mutex mutex;
  static std::deque<std::pair<Key, std::shared_ptr<const SincTable>>> cache;
  // The cutoff is compared by its bits, so only an identical double finds the cached table.
  const Key key{sinc_len, oversampling, std::bit_cast<std::uint64_t>(cutoff)};
  {
    std::lock_guard lock(mutex);
    for (const auto& [k, table] : cache) {
      if (k == key) return table;
    }
  }
  // Built without the lock so that other lookups need not wait. Two threads missing the same key
  // can each build and store a table; the contents are equal, so either one serves.
  auto table = build_table(sinc_len, oversampling, cutoff);
  std::lock_guard lock(mutex);
  cache.emplace_back(key, table);
  // The oldest entry goes first, however recently it was used. Converters still holding that table
  // keep it alive through their shared_ptr.
  if (cache.size() > kCachedTables) cache.pop_front();
  return table;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Division truncates towards zero, but positions start out negative: -1 / 256 gives 0 and has to
  // become -1, leaving row 255 rather than a negative row.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Eight partial sums so the compiler can keep them in vector lanes.
float dot(const float* x, const float* h, std::size_t n) {
  float acc[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) acc[j] += x[i + j] * h[i + j];
  }
  float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; i < n; ++i) sum += x[i] * h[i];
  return sum;
}

// Lagrange cubic through y0..y3 at -1, 0, 1, 2, read at x in [0, 1).
float cubic(float x, float y0, float y1, float y2, float y3) {
  const float a0 = y1;
  const float a1 = -y0 / 3.0f - y1 / 2.0f + y2 - y3 / 6.0f;
  const float a2 = (y0 + y2) / 2.0f - y1;
  const float a3 = (y1 - y2) / 2.0f + (y3 - y0) / 6.0f;
  return a0 + x * (a1 + x * (a2 + x * a3));
}

}  // namespace

std::expected<SincResampler, std::string> SincResampler::create(std::uint32_t from_rate, std::uint32_t to_rate,
                                                                const SincParameters& parameters,
                                                                std::size_t chunk_size) {
  if (from_rate == 0 || to_rate == 0) {
    return std::unexpected(std::format("Invalid sample rates: {} Hz to {} Hz", from_rate, to_rate));
  }
  if (chunk_size == 0) return std::unexpected(std::string("Chunk size must be at least 1"));
  // A multiple of 8 lets dot finish without its tail loop and makes sinc_len / 2 exact, which the
  // tap offsets and the delay rely on.
  if (parameters.sinc_len == 0 || parameters.sinc_len % 8 != 0 || parameters.sinc_len > kMaxSincLen) {
    return std::unexpected(std::format("Invalid sinc length: {}", parameters.sinc_len));
  }
  // At least 2 points are needed because cubic interpolation reads up to g0 + 2. With 2 or more,
  // that point lies at most one input sample beyond q, which the delay covers.
  if (parameters.oversampling_factor < 2 || parameters.oversampling_factor > kMaxOversampling) {
    return std::unexpected(std::format("Invalid oversampling factor: {}", parameters.oversampling_factor));
  }
  // Written as a negated range so that NaN is refused as well.
  if (!(parameters.f_cutoff > 0.0 && parameters.f_cutoff <= 1.0)) {
    return std::unexpected(std::format("Invalid cutoff: {}", parameters.f_cutoff));
  }
  SincResampler r;
  // For example, 44100 to 48000 Hz has divisor 300, giving num_ 147 and den_ 160: 160 outputs for
  // every 147 inputs.
  const std::uint64_t divisor = std::gcd<std::uint64_t>(from_rate, to_rate);
  r.from_rate_ = from_rate;
  r.to_rate_ = to_rate;
  r.num_ = from_rate / divisor;
  r.den_ = to_rate / divisor;
  r.sinc_len_ = parameters.sinc_len;
  r.oversampling_ = parameters.oversampling_factor;
  r.interpolation_ = parameters.interpolation;
  r.chunk_size_ = chunk_size;
  // Below the Nyquist frequency of the lower of the two rates.
  const double cutoff = parameters.f_cutoff * std::min(1.0, static_cast<double>(to_rate) / from_rate);
  r.table_ = shared_table(parameters.sinc_len, parameters.oversampling_factor, cutoff);
  // The first output reaches back sinc_len + 1 samples before the stream starts.
  const std::size_t lead = parameters.sinc_len + 2;
  r.history_.assign(lead, 0.0f);
  r.history_.reserve(lead + 2 * chunk_size);
  r.history_start_ = -static_cast<std::int64_t>(lead);
  // Starting at minus the delay puts output 0 in reach as soon as one input sample has arrived.
  r.whole_ = -static_cast<std::int64_t>(r.delay());
  return r;
}

// A moved-from converter has no table, so it may only be assigned to or destroyed.
SincResampler::SincResampler(SincResampler&&) noexcept = default;
SincResampler& SincResampler::operator=(SincResampler&&) noexcept = default;
SincResampler::~SincResampler() = default;

std::size_t SincResampler::output_frames_next() const noexcept {
  // Outputs whose position (before the delay) lies below the received count.
  using Wide = unsigned __int128;
  // Rounds up inputs * den_ / num_. From 48000 to 16000 Hz (3 and 1), 1024 inputs give 342 outputs
  // and 2048 give 683, so the second chunk yields 341. The product may exceed 64 bits on long
  // streams, hence the wide type.
  const auto produced_before = [this](std::int64_t inputs) -> Wide {
    return (static_cast<Wide>(inputs) * den_ + num_ - 1) / num_;
  };
  const std::int64_t delay = static_cast<std::int64_t>(this->delay());
  // whole_ + delay is a multiple of num_, and each such multiple stands for den_ finished outputs.
  const Wide made = static_cast<Wide>((whole_ + delay) / static_cast<std::int64_t>(num_)) * den_ + k_rem_;
  return static_cast<std::size_t>(produced_before(received_ + static_cast<std::int64_t>(chunk_size_)) - made);
}

float SincResampler::grid_value(std::int64_t grid) const {
  const auto over = static_cast<std::int64_t>(oversampling_);
  const std::int64_t n = floor_div(grid, over);
  const auto p = static_cast<std::size_t>(grid - n * over);
  // The taps cover samples n - sinc_len/2 + 1 to n + sinc_len/2, and the caller must ensure that
  // history_ holds them all.
  const std::int64_t first = n - static_cast<std::int64_t>(sinc_len_ / 2) + 1;
  const float* x = history_.data() + (first - history_start_);
  return dot(x, table_->row(p), sinc_len_);
}

std::expected<std::vector<float>, std::string> SincResampler::process(std::span<const float> chunk) {
  if (chunk.size() != chunk_size_) {
    return std::unexpected(std::format("Wrong number of input samples: expected {}, got {}", chunk_size_, chunk.size()));
  }
  history_.insert(history_.end(), chunk.begin(), chunk.end());
  received_ += static_cast<std::int64_t>(chunk.size());

  std::vector<float> out;
  out.reserve(output_frames_next() + 1);
  const auto over = static_cast<std::int64_t>(oversampling_);
  const auto delay = static_cast<std::int64_t>(this->delay());
  for (;;) {
    // Position of the next output in input samples: q + rem / den_, delay included.
    const std::uint64_t scaled = k_rem_ * num_;
    const std::int64_t q = whole_ + static_cast<std::int64_t>(scaled / den_);
    const std::uint64_t rem = scaled % den_;
    // Past this check q is at most received_ - sinc_len/2 - 2, so even the furthest grid point
    // reads no sample later than received_ - 1.
    if (q + delay >= received_) break;
    const std::uint64_t fine = rem * oversampling_;
    // With 147/160, 256 points and k_rem_ 1, rem is 147 and fine 37632, so the output lies 235
    // points after q with frac 0.2.
    const std::int64_t g0 = q * over + static_cast<std::int64_t>(fine / den_);
    const float frac = static_cast<float>(static_cast<double>(fine % den_) / static_cast<double>(den_));
    float y;
    if (interpolation_ == SincInterpolation::Cubic) {
      y = cubic(frac, grid_value(g0 - 1), grid_value(g0), grid_value(g0 + 1), grid_value(g0 + 2));
    } else {
      const float v0 = grid_value(g0);
      y = v0 + frac * (grid_value(g0 + 1) - v0);
    }
    out.push_back(y);
    // After den_ outputs the position has moved exactly num_ inputs, so the fraction restarts at 0
    // without rounding drift.
    if (++k_rem_ == den_) {
      k_rem_ = 0;
      whole_ += static_cast<std::int64_t>(num_);
    }
  }

  // Keep only what the next output can reach back to.
  const std::int64_t next_q = whole_ + static_cast<std::int64_t>((k_rem_ * num_) / den_);
  const std::int64_t keep_from = next_q - static_cast<std::int64_t>(sinc_len_) - 2;
  const std::int64_t drop = keep_from - history_start_;
  // Erasing shifts the remaining samples to the front, so small chunks let the count build up to
  // 1024 instead of paying for that on every call.
  if (drop > 0 && static_cast<std::size_t>(drop) >= std::max<std::size_t>(chunk_size_, 1024)) {
    history_.erase(history_.begin(), history_.begin() + drop);
    // Must move together with the erase, since grid_value turns stream positions into history_
    // indices through it.
    history_start_ += drop;
  }
  return out;
}

}  // namespace app_lib::audio::audio_processing
