/*
 * Draws a one-line progress bar on a terminal, and does nothing when the stream is not a terminal.
 * progress_line supplies the bytes, rate and time left. A drop in the sent count restarts the rate
 * clock, so a retried upload measures its own speed.
 */
#include "upload/progress.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "platform/base/human.hpp"

namespace upload {

ProgressBar::ProgressBar(std::FILE* out) : out_(out), active_(::isatty(::fileno(out)) == 1) {}

ProgressBar::~ProgressBar() { clear(); }

std::string progress_line(std::uint64_t sent, std::uint64_t total, double seconds) {
  const double rate = seconds > 0 ? static_cast<double>(sent) / seconds : 0;
  std::string left = "--:--";
  // Time left is the unsent bytes over the average rate: 10 MB sent in 5 s is 2 MB/s, and with 30
  // MB in total the 20 MB left show "0:10".
  if (rate > 0 && total >= sent) {
    const auto s = static_cast<std::uint64_t>(static_cast<double>(total - sent) / rate);
    left = fmt::format("{}:{:02}", s / 60, s % 60);
  }
  return fmt::format("{} / {}  {}/s  {} left", base::pp_byte_size(sent), base::pp_byte_size(total),
                     base::pp_byte_size(static_cast<std::uint64_t>(rate)), left);
}

void ProgressBar::update(std::uint64_t sent, std::uint64_t total) {
  if (!active_) return;
  const auto now = std::chrono::steady_clock::now();
  if (sent < last_sent_) start_ = now;
  last_sent_ = sent;
  // Redraws within 200 ms of the last one are skipped, except the one that reaches the total, so
  // the bar ends full.
  if (sent < total && now - last_ < std::chrono::milliseconds(200)) return;
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  constexpr int width = 24;
  // Half sent fills 12 of the 24 cells; an empty total shows a full bar.
  const int filled = total == 0 ? width : static_cast<int>(static_cast<double>(sent) / static_cast<double>(total) * width);
  // "\r\033[K" goes back to column one and erases the line, so a shorter text leaves no remnant.
  fmt::print(out_, "\r\033[K[{}{}] {}", std::string(filled, '#'), std::string(width - filled, ' '),
             progress_line(sent, total, seconds));
  std::fflush(out_);
  drawn_ = true;
}

void ProgressBar::clear() {
  if (!drawn_) return;
  fmt::print(out_, "\r\033[K");
  std::fflush(out_);
  drawn_ = false;
}

}  // namespace upload
