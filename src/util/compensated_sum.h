// A float sum whose value does not hang on the order of its terms: the rounding error of each
// addition is carried beside the sum (Kahan-Babuska-Neumaier compensation), so 1e300, -1e300 and 1 sum to
// 1 in every order. Every road that sums floats (SUM and AVG on each road, PATH_SUM, PATH_AVG)
// adds through it.
#pragma once
#include <cmath>

namespace qd {

class CompensatedSum {
 public:
  void add(double x) {
    // The exact rounding error of the addition (Knuth's two-sum, without a branch).
    const double t = sum_ + x;
    const double z = t - sum_;
    carry_ += (sum_ - (t - z)) + (x - z);
    sum_ = t;
  }
  // Past an overflow or an infinity the plain sum (an infinity or NaN) stands.
  double value() const { return std::isfinite(sum_) ? sum_ + carry_ : sum_; }

 private:
  double sum_ = 0.0;
  double carry_ = 0.0;
};

}  // namespace qd
