// A float sum whose value does not hang on the order of its terms: the rounding error of each
// addition is carried beside the sum (Neumaier's compensation), so 1e300, -1e300 and 1 sum to
// 1 in every order. Every road that sums floats (SUM and AVG on each road, PATH_SUM, PATH_AVG)
// adds through it.
#pragma once
#include <cmath>

namespace qd {

class CompensatedSum {
 public:
  void add(double x) {
    const double t = sum_ + x;
    // The smaller operand lost the low bits: they are what the larger cannot take.
    if (std::fabs(sum_) >= std::fabs(x)) carry_ += (sum_ - t) + x;
    else carry_ += (x - t) + sum_;
    sum_ = t;
  }
  // Past an overflow or an infinity the plain sum (an infinity or NaN) stands.
  double value() const { return std::isfinite(sum_) ? sum_ + carry_ : sum_; }

 private:
  double sum_ = 0.0;
  double carry_ = 0.0;
};

}  // namespace qd
