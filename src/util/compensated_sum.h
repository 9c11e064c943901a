// An exact float sum: the value is the true sum of the terms rounded once, so it does not hang
// on the order the terms come in (1.0000000000000002, -1e16, 8.673617379884035e-19, 1e16 and 0.1
// give 1.1000000000000003 walked either way). The terms are kept as a few non-overlapping partials
// (Shewchuk's method); common data needs one or two, so an add is a couple of two-sums. Every
// road that sums floats (SUM and AVG on each road, PATH_SUM, PATH_AVG) adds through it.
#pragma once
#include <absl/container/inlined_vector.h>

#include <cmath>

namespace qd {

class CompensatedSum {
 public:
  void add(double x) {
    if (!std::isfinite(x)) {
      special_ += x;  // inf + -inf is NaN, as it should be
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
    if (!std::isfinite(x)) {
      // Finite terms whose running sum leaves the doubles: the sum is that infinity.
      overflow_ += x;
      partials_.clear();
      return;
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
    if (special_ != 0.0 || std::isnan(special_)) return special_ + overflow_;
    if (overflow_ != 0.0 || std::isnan(overflow_)) return overflow_;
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

 private:
  absl::InlinedVector<double, 3> partials_;  // non-overlapping, increasing in magnitude
  double special_ = 0.0;   // the sum of the infinite and NaN terms
  double overflow_ = 0.0;  // the infinity a finite running sum reached
};

}  // namespace qd
