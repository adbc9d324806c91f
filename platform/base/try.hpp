#pragma once
// VK_TRY(expr): the value of a std::expected, or an early return of its error
// from the enclosing function. libstdc++ 12's std::expected has no monadic
// members, so without this every call that can fail would be followed by the
// same two-line forward.
//
//   auto build = VK_TRY(model::build(uuid, db));   // a value
//   VK_TRY(conn.exec(request, params));            // expected<void>
//
// The error converts to the enclosing function's error type (for example a
// database error to the model's error), so it works across layers. A GNU
// statement expression, as g++ and clang both offer; `__extension__` keeps
// -Wpedantic quiet.
#include <expected>
#include <utility>

#define VK_TRY(...)                                                              \
  __extension__({                                                               \
    auto&& vk_try_result_ = (__VA_ARGS__);                                      \
    if (!vk_try_result_) return std::unexpected(std::move(vk_try_result_).error()); \
    std::move(vk_try_result_).value();                                          \
  })
