// latency_histogram.h: call latencies in bounded memory, for percentiles.
//
// A load run makes millions of calls; keeping every latency would grow
// without bound. The histogram keeps counts in buckets whose width is at most
// 1/64 of their lower bound (values below 128 ns exactly), so a percentile
// read from it is within 1.6% of the true one. Each thread fills its own;
// they are merged after the run.
#pragma once

#include <array>
#include <cstdint>

namespace varnok::load {

class LatencyHistogram {
 public:
  void add(std::uint64_t nanoseconds) {
    ++counts_[bucketOf(nanoseconds)];
    ++total_;
  }
  void merge(const LatencyHistogram& other) {
    for (std::size_t i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
  }
  std::uint64_t total() const { return total_; }

  // percentile is the nearest-rank percentile (0 < p <= 100) in
  // nanoseconds, as the middle of its bucket: 0 when empty.
  double percentile(double p) const {
    if (total_ == 0) return 0;
    std::uint64_t rank = static_cast<std::uint64_t>(p / 100.0 * static_cast<double>(total_) + 0.999999);
    if (rank < 1) rank = 1;
    if (rank > total_) rank = total_;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen >= rank) return middleOf(i);
    }
    return middleOf(kBuckets - 1);
  }

 private:
  static constexpr int kMantissaBits = 6;
  static constexpr std::uint64_t kLinear = 2u << kMantissaBits;  // 128: below it, one bucket per value
  static constexpr std::size_t kBuckets = kLinear + (64 - kMantissaBits - 1) * (kLinear / 2);

  static int highestBit(std::uint64_t v) {
    int bit = 63;
    while ((v >> bit) == 0) --bit;
    return bit;
  }
  // Above the linear range a value v with highest bit h has the shift
  // s = h - kMantissaBits, so v >> s lies in [64, 128).
  static std::size_t bucketOf(std::uint64_t v) {
    if (v < kLinear) return static_cast<std::size_t>(v);
    const int shift = highestBit(v) - kMantissaBits;
    return static_cast<std::size_t>(kLinear + static_cast<std::uint64_t>(shift - 1) * (kLinear / 2) +
                                    ((v >> shift) - kLinear / 2));
  }
  static double middleOf(std::size_t bucket) {
    if (bucket < kLinear) return static_cast<double>(bucket);
    const std::size_t above = bucket - kLinear;
    const int shift = static_cast<int>(above / (kLinear / 2)) + 1;
    const std::uint64_t mantissa = above % (kLinear / 2) + kLinear / 2;
    const double low = static_cast<double>(mantissa << shift);
    return low + static_cast<double>((std::uint64_t{1} << shift) - 1) / 2.0;
  }

  std::array<std::uint64_t, kBuckets> counts_{};
  std::uint64_t total_ = 0;
};

}  // namespace varnok::load
