/*
 * Turns the raw bytes a build writes into time-stamped lines while bounding memory in two ways:
 * each line is cut at max_line, and the total text held is kept under limit by dropping the oldest
 * lines. feed appends to the open line and closes it on a newline or when it is full. end_line
 * moves the line into the deque and evicts from the front. finish closes any open line and returns
 * the lines newest first, with a notice of what was dropped.
 */
#include "upload/console.hpp"

#include <fmt/format.h>

#include <utility>

namespace upload {

ConsoleRecorder::ConsoleRecorder(std::uint64_t limit, std::size_t max_line) : limit_(limit), max_line_(max_line) {}

void ConsoleRecorder::feed(std::string_view bytes, std::int64_t delta_ns) {
  while (!bytes.empty()) {
    // A line cut at max_line is already closed, so a newline arriving as the very next byte is
    // swallowed instead of producing an empty line; std::exchange clears cut_ on the first byte
    // after the cut either way.
    if (!in_line_ && std::exchange(cut_, false) && bytes.front() == '\n') {
      bytes.remove_prefix(1);
      continue;
    }
    if (!in_line_) {
      // A line is stamped with the delta of the feed call that delivered its first byte.
      current_ = {.delta = delta_ns, .text = {}};
      in_line_ = true;
    }
    // room is never zero here, because a line that reaches max_line is closed at once below.
    const std::size_t room = max_line_ - current_.text.size();
    // The search stops at room: with max_line 4, "ab" held and "cdef\n" fed, "abcd" is closed as a
    // cut line and "ef" starts the next.
    const std::size_t newline = bytes.substr(0, room).find('\n');
    if (newline != std::string_view::npos) {
      current_.text.append(bytes.substr(0, newline));
      bytes.remove_prefix(newline + 1);
      end_line();
      continue;
    }
    const std::size_t take = std::min(room, bytes.size());
    current_.text.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (current_.text.size() == max_line_) {
      end_line();
      cut_ = true;
    }
  }
}

void ConsoleRecorder::end_line() {
  // A line ended by CR LF is kept without its CR, like one ended by LF.
  if (!current_.text.empty() && current_.text.back() == '\r') current_.text.pop_back();
  held_ += current_.text.size();
  lines_.push_back(std::move(current_));
  current_ = {};
  in_line_ = false;
  // Only text bytes count, and the newest line itself is evicted when it alone exceeds limit.
  while (held_ > limit_ && !lines_.empty()) {
    held_ -= lines_.front().text.size();
    lines_.pop_front();
    ++dropped_;
  }
}

std::vector<vardek::console_line> ConsoleRecorder::finish() {
  if (in_line_) end_line();
  std::vector<vardek::console_line> out(lines_.rbegin(), lines_.rend());
  if (dropped_ > 0) {
    // The notice sits at the oldest end, stamped with the oldest kept line's delta, or 0 when none
    // is left.
    const std::int64_t at = lines_.empty() ? 0 : lines_.front().delta;
    out.push_back({.delta = at,
                   .text = fmt::format("[vardek-upload: {} earlier line(s) dropped, the console keeps {} bytes]",
                                       dropped_, limit_)});
  }
  return out;
}

}  // namespace upload
