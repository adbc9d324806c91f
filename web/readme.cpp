/*
 * Memoises rendered READMEs by the SHA-256 of their markdown in a byte-bounded LRU; each miss
 * counts as a render and renders outside the lock, so other lookups go on meanwhile.
 */
#include "web/readme.hpp"

#include "platform/base/sha256.hpp"

namespace vardek_web {

std::shared_ptr<const views::job::Readme> ReadmeMemo::render(std::string_view markdown) {
  const std::string key = base::sha256(markdown);
  {
    std::lock_guard lock(mutex_);
    if (auto* found = memo_.find(key)) return *found;
    ++renders_;
  }
  // Rendered outside the lock: other READMEs are served meanwhile.
  auto rendered = std::make_shared<const views::job::Readme>(views::job::render_readme(markdown, max_size_));
  std::lock_guard lock(mutex_);
  // Each entry is charged its key and HTML bytes plus 128.
  memo_.put(key, rendered, key.size() + rendered->html.size() + 128);
  return rendered;
}

std::uint64_t ReadmeMemo::renders() const {
  std::lock_guard lock(mutex_);
  return renders_;
}

}  // namespace vardek_web
