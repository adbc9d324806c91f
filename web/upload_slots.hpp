#pragma once
// The bound on uploads received at once: each holds a slot from before its
// body is read until its answer; past the bound the answer is 503.
#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace vardek_web {

class UploadSlots {
 public:
  static constexpr std::size_t default_count = 8;

  // One upload's slot, given back when the value goes.
  class Held {
   public:
    explicit Held(UploadSlots& slots) : slots_(&slots) {}
    Held(Held&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (slots_) slots_->in_use_.fetch_sub(1);
    }

   private:
    UploadSlots* slots_;
  };

  explicit UploadSlots(std::size_t count) : count_(count) {}

  std::size_t count() const { return count_; }
  // A slot; none while all are taken.
  std::optional<Held> take() {
    if (in_use_.fetch_add(1) >= count_) {
      in_use_.fetch_sub(1);
      return std::nullopt;
    }
    return Held(*this);
  }

 private:
  const std::size_t count_;
  std::atomic<std::size_t> in_use_{0};
};

}  // namespace vardek_web
