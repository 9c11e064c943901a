// The vector distance metric. Its numbers travel in snapshot records, log records and plans.
#pragma once
#include <cstdint>

namespace qd {

// One list in a fixed order gives the enumerators, their numbers and their JSON names.
#define QD_METRICS(X) X(Cosine) X(L2) X(Dot) X(L1)
enum class Metric : uint8_t { Cosine, L2, Dot, L1 };
static_assert(uint8_t(Metric::Cosine) == 0 && uint8_t(Metric::L1) == 3, "stored metric codes");

}  // namespace qd
