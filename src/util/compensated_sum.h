// An exact float sum: the value is the true sum of the terms rounded once, so it does not hang
// on the order the terms come in (1.0000000000000002, -1e16, 8.673617379884035e-19, 1e16 and 0.1
// give 1.1000000000000003 walked either way). The terms are kept as a few non-overlapping partials
// (Shewchuk's method); common data needs one or two, so an add is a couple of two-sums. Every
// road that sums floats (SUM and AVG on each road, PATH_SUM, PATH_AVG) adds through it.
#pragma once
#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>

namespace qd {

// A sum of doubles held exactly as one fixed-point integer in units of 2^-1074 (the least
// double), wide enough for any double and 2^64 more terms: the terms near the top of the
// double range, whose running sum could leave the doubles although the true sum does not,
// are added here, and an average divides the exact sum before its one rounding.
class WideSum {
 public:
  void add(double x) {
    if (x == 0.0) return;
    int exp = 0;
    const double f = std::frexp(std::fabs(x), &exp);
    uint64_t m = uint64_t(std::ldexp(f, 53));
    int shift = exp - 53 + 1074;
    if (shift < 0) {  // a subnormal: its low bits are zeros
      m >>= -shift;
      shift = 0;
    }
    const unsigned limb = unsigned(shift) / 64, off = unsigned(shift) % 64;
    const uint64_t lo = m << off, hi = off ? m >> (64 - off) : 0;
    if (x > 0) {
      add_at(limb, lo, hi);
    } else {
      sub_at(limb, lo, hi);
    }
  }
  // The exact sum, or the sum over `n`, rounded once to the nearest double (ties to even);
  // an infinity when it lies beyond the doubles.
  double value(uint64_t n = 1) const {
    std::array<uint64_t, kLimbs + 1> mag{};  // one more limb below for the quotient's fraction
    const bool neg = limbs_[kLimbs - 1] >> 63;
    uint64_t borrow = neg ? 1 : 0;
    for (size_t i = 0; i < kLimbs; ++i) {
      uint64_t v = neg ? ~limbs_[i] : limbs_[i];
      const uint64_t t = v + borrow;
      borrow = borrow && t == 0;
      mag[i + 1] = t;
    }
    bool sticky = false;
    if (n > 1) {
      unsigned __int128 rem = 0;
      for (size_t i = kLimbs + 1; i-- > 0;) {
        const unsigned __int128 cur = (rem << 64) | mag[i];
        mag[i] = uint64_t(cur / n);
        rem = cur % n;
      }
      sticky = rem != 0;
    }
    // mag holds the value in units of 2^-1138: bit i weighs 2^(i - 1138).
    int top = -1;
    for (size_t i = kLimbs + 1; i-- > 0;) {
      if (mag[i]) {
        top = int(i * 64 + 63 - __builtin_clzll(mag[i]));
        break;
      }
    }
    if (top < 0) return 0.0;
    auto bit = [&](int i) { return i >= 0 && ((mag[size_t(i) / 64] >> (size_t(i) % 64)) & 1); };
    const int least = 64;  // the bit of 2^-1074, the finest a double holds
    const int keep = std::max(top - 52, least);
    uint64_t m = 0;
    for (int i = top; i >= keep; --i) m = (m << 1) | uint64_t(bit(i));
    const bool round = bit(keep - 1);
    if (!sticky)
      for (int i = keep - 2; i >= 0 && !sticky; --i) sticky = bit(i);
    if (round && (sticky || (m & 1))) ++m;
    const double r = std::ldexp(double(m), keep - 1138);
    return neg ? -r : r;
  }

 private:
  static constexpr size_t kLimbs = 35;  // 2240 bits: 2098 for the doubles, the rest for carries and the sign
  void add_at(unsigned limb, uint64_t lo, uint64_t hi) {
    unsigned __int128 carry = 0;
    for (size_t i = limb; i < kLimbs; ++i) {
      const uint64_t term = i == limb ? lo : i == limb + 1 ? hi : 0;
      if (i > limb + 1 && carry == 0) break;
      const unsigned __int128 t = (unsigned __int128)limbs_[i] + term + carry;
      limbs_[i] = uint64_t(t);
      carry = t >> 64;
    }
  }
  void sub_at(unsigned limb, uint64_t lo, uint64_t hi) {
    uint64_t borrow = 0;
    for (size_t i = limb; i < kLimbs; ++i) {
      const uint64_t term = i == limb ? lo : i == limb + 1 ? hi : 0;
      if (i > limb + 1 && borrow == 0) break;
      const uint64_t a = limbs_[i];
      const uint64_t d = a - term - borrow;
      borrow = (a < term) || (a - term < borrow);
      limbs_[i] = d;
    }
  }
  std::array<uint64_t, kLimbs> limbs_{};  // two's complement, least significant first
};

class CompensatedSum {
 public:
  void add(double x) {
    if (!std::isfinite(x)) {
      special_ += x;  // inf + -inf is NaN, as it should be
      return;
    }
    // Near the top of the range a two-sum could overflow where the true sum does not: from
    // there on the terms go to the wide sum, which holds them exactly.
    if (wide_ || std::fabs(x) >= kHuge || (!partials_.empty() && std::fabs(partials_.back()) >= kHuge)) {
      to_wide().add(x);
      return;
    }
    size_t kept = 0;
    for (double p : partials_) {
      if (std::fabs(x) < std::fabs(p)) std::swap(x, p);
      const double hi = x + p;
      const double lo = p - (hi - x);
      if (lo != 0.0) partials_[kept++] = lo;
      x = hi;
    }
    partials_.resize(kept);
    partials_.push_back(x);
  }
  // Adds the integer `n` exactly: in pieces of 43 bits, each of which a double holds.
  void add_integer(__int128 n) {
    const __int128 low_mask = (__int128(1) << 43) - 1;
    add(double(n & low_mask));
    add(std::ldexp(double((n >> 43) & low_mask), 43));
    add(std::ldexp(double(n >> 86), 86));
  }
  // Past an infinity or NaN term, or a running sum beyond the doubles, that stands.
  double value() const {
    if (special_ != 0.0 || std::isnan(special_)) return special_;
    if (wide_) return wide_->value();
    // Adds the partials from the largest down, stopping at the first inexact addition; then
    // corrects a half-way rounding the rest of the partials tip (as math.fsum does).
    size_t n = partials_.size();
    if (n == 0) return 0.0;
    double hi = partials_[--n];
    double lo = 0.0;
    while (n > 0) {
      const double x = hi;
      const double y = partials_[--n];
      hi = x + y;
      const double yr = hi - x;
      lo = y - yr;
      if (lo != 0.0) break;
    }
    if (n > 0 && ((lo < 0.0 && partials_[n - 1] < 0.0) || (lo > 0.0 && partials_[n - 1] > 0.0))) {
      const double y = lo * 2.0;
      const double x = hi + y;
      const double yr = x - hi;
      if (y == yr) hi = x;
    }
    return hi;
  }
  // The exact sum over `n`, rounded once: an average that is no double rounding of the sum.
  double value_over(uint64_t n) const {
    if (special_ != 0.0 || std::isnan(special_)) return special_ / double(n);
    if (wide_) return wide_->value(n);
    WideSum w;
    for (double p : partials_) w.add(p);
    return w.value(n);
  }

  CompensatedSum() = default;
  CompensatedSum(const CompensatedSum& o)
      : partials_(o.partials_), special_(o.special_), wide_(o.wide_ ? std::make_unique<WideSum>(*o.wide_) : nullptr) {}
  CompensatedSum& operator=(const CompensatedSum& o) {
    if (this != &o) *this = CompensatedSum(o);
    return *this;
  }
  CompensatedSum(CompensatedSum&&) noexcept = default;
  CompensatedSum& operator=(CompensatedSum&&) noexcept = default;

 private:
  static constexpr double kHuge = 0x1p1020;  // below it no two partials' sum leaves the doubles
  WideSum& to_wide() {
    if (!wide_) {
      wide_ = std::make_unique<WideSum>();
      for (double p : partials_) wide_->add(p);
      partials_.clear();
    }
    return *wide_;
  }
  absl::InlinedVector<double, 3> partials_;  // non-overlapping, increasing in magnitude
  double special_ = 0.0;           // the sum of the infinite and NaN terms
  std::unique_ptr<WideSum> wide_;  // all the finite terms, once one came near the top of the range
};

}  // namespace qd
