/*
 * Formats an execution result as one line of text and checks the rules a file path must meet, as
 * free functions over the types declared in vardek.hpp.
 */
#include "records/vardek.hpp"

#include <fmt/format.h>

#include "platform/base/quote.hpp"

namespace vardek {

namespace {
// Merges the lambdas into one callable, so std::visit picks the lambda for the variant's current
// alternative.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
}  // namespace

std::string pp_execution_result(const execution_result& r) {
  return std::visit(overloaded{
                        [](const Exited& e) { return fmt::format("exited {}", e.code); },
                        [](const Signalled& s) { return fmt::format("signalled {}", s.signal); },
                        [](const Stopped& s) { return fmt::format("stopped {}", s.signal); },
                        [](const Msg& m) { return fmt::format("execution aborted: {}", m.text); },
                    },
                    r);
}

std::expected<void, std::string> validate_path(std::string_view path) {
  const auto invalid = [&](std::string_view why) {
    // Paths arrive in uploads; a long one is cut short in the text.
    constexpr std::size_t shown = 100;
    // Only the shown prefix is quoted. For example, a 150-byte path shows its first 100 bytes
    // quoted, followed by "...".
    const std::string text =
        path.size() > shown ? base::quoted(path.substr(0, shown)) + "..." : base::quoted(path);
    return std::unexpected(fmt::format("invalid path {}: {}", text, why));
  };
  if (path.empty()) return invalid("empty");
  if (path.find('\0') != std::string_view::npos) return invalid("contains a NUL byte");
  return {};
}

}  // namespace vardek
