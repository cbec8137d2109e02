#pragma once
// The early return of the bit-stream parsers, which read dozens of fields
// that each may fail.
#include <expected>
#include <utility>

// Yields the value of a std::expected expression, or returns its error from
// the enclosing function.
#define VK_TRY(expr)                                                    \
  __extension__({                                                       \
    auto vk_try_r = (expr);                                             \
    if (!vk_try_r) return std::unexpected(std::move(vk_try_r).error()); \
    std::move(vk_try_r).value();                                        \
  })
