#pragma once
// Job READMEs rendered once per content: markdown rendering takes time that
// grows with the text, so a page view reuses the HTML of an earlier one of
// the same digest. Bounded in bytes, least recently used out.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/lru.hpp"
#include "views/pages.hpp"

namespace vardek_web {

class ReadmeMemo {
 public:
  static constexpr std::uint64_t default_max_size = 1u << 20;
  static constexpr std::uint64_t default_capacity = 16u << 20;

  // READMEs above `max_size` bytes are shown as text (views::job::render_readme).
  explicit ReadmeMemo(std::uint64_t max_size, std::uint64_t capacity = default_capacity)
      : max_size_(max_size), memo_(capacity) {}

  // The README as the page shows it. Hashes and may render: blocking work.
  std::shared_ptr<const views::job::Readme> render(std::string_view markdown);

  std::uint64_t renders() const;  // READMEs rendered so far, not found in the memo

 private:
  const std::uint64_t max_size_;
  mutable std::mutex mutex_;
  base::Lru<std::string, std::shared_ptr<const views::job::Readme>> memo_;  // by SHA-256 of the markdown
  std::uint64_t renders_ = 0;
};

}  // namespace vardek_web
