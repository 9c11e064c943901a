// Error propagation for the expression parsers: each reader returns the first QueryError
// unchanged. Private to the .cpp files of the expression parsers.
#pragma once
#include <expected>
#include <utility>

#define SQLX_CAT2(a, b) a##b
#define SQLX_CAT(a, b) SQLX_CAT2(a, b)

// `SQLX_ASSIGN(auto x, expr);` declares/assigns x from a QResult or returns its error.
#define SQLX_ASSIGN(lhs, expr)                                                    \
  auto SQLX_CAT(sqlx_r_, __LINE__) = (expr);                                      \
  if (!SQLX_CAT(sqlx_r_, __LINE__))                                               \
    return std::unexpected(std::move(SQLX_CAT(sqlx_r_, __LINE__).error()));       \
  lhs = std::move(*SQLX_CAT(sqlx_r_, __LINE__))

// `SQLX_CHECK(expr);` returns the error of a QResult<void> (or any QResult) on failure.
#define SQLX_CHECK(expr)                                                          \
  do {                                                                            \
    auto sqlx_c_ = (expr);                                                        \
    if (!sqlx_c_) return std::unexpected(std::move(sqlx_c_.error()));             \
  } while (0)
