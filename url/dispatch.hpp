#pragma once
// Picks the route that takes a request: the first, in table order, whose
// method and pattern match and whose captures convert.
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "url/route.hpp"
#include "url/target.hpp"

namespace url {

// A route table entry; the payload is whatever the caller runs for it.
template <typename P>
struct Entry {
  Route route;
  P payload;
};

template <typename P>
struct Selected {
  const Entry<P>* entry;
  Captures captures;
};

// Logs the failure at debug level; the dispatcher then tries later routes.
void report_conversion_failure(const ConversionFailed& failure);

// Nothing when no route takes the request; a method without routes
// (nullopt) matches nothing.
template <typename P>
std::optional<Selected<P>> dispatch(std::optional<Method> method, const Target& target,
                                    std::span<const Entry<P>> table) {
  if (!method) return std::nullopt;
  for (const Entry<P>& e : table) {
    if (e.route.method != *method) continue;
    Match m = match(e.route, target);
    if (auto* captures = std::get_if<Captures>(&m)) return Selected<P>{&e, std::move(*captures)};
    if (auto* failed = std::get_if<ConversionFailed>(&m)) report_conversion_failure(*failed);
  }
  return std::nullopt;
}

template <typename P>
std::optional<Selected<P>> dispatch(std::optional<Method> method, const Target& target,
                                    const std::vector<Entry<P>>& table) {
  return dispatch(method, target, std::span<const Entry<P>>(table));
}

}  // namespace url
