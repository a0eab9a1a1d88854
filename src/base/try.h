// The one way to pass a failure up: results are std::expected<T, std::string>,
// and LUMORA_TRY unwraps one or returns its error from the enclosing function
// (LUMORA_TRY_VOID, for a result without a value, only returns the error).
//
//   std::expected<Entry, std::string> read_entry(const json& v) {
//     LUMORA_TRY(id, required(v, "id"));          // id: the value inside
//     LUMORA_TRY(size, whole_number(*id, "id"));
//     return Entry{...};
//   }
//
// The enclosing function may return any std::expected whose error type the
// error converts to. Each use declares `var` and a hidden `var_result`, so
// one scope cannot unwrap into the same name twice.
#pragma once

#include <expected>
#include <utility>

#define LUMORA_TRY(var, expr)                                                 \
  auto var##_result = (expr);                                                 \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  auto var = std::move(*var##_result)

#define LUMORA_TRY_VOID(expr)                                                   \
  do {                                                                          \
    if (auto lumora_try_result = (expr); !lumora_try_result)                    \
      return std::unexpected(std::move(lumora_try_result.error()));             \
  } while (false)
