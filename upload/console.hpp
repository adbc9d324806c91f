#pragma once
// The console of a build as it runs: the bytes the command writes, split
// into lines, each stamped with the time since the start at which it began.
// Memory is bounded: past the limit the oldest lines are dropped and one
// line says how many.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "records/vardek.hpp"

namespace upload {

class ConsoleRecorder {
 public:
  // `limit`: bytes of line text kept; `max_line`: a longer line is cut into
  // pieces of this size, so that one endless line stays bounded too.
  explicit ConsoleRecorder(std::uint64_t limit = 64ull << 20, std::size_t max_line = 1 << 20);

  // The next bytes, read `delta_ns` nanoseconds after the start.
  void feed(std::string_view bytes, std::int64_t delta_ns);
  // Ends the last line when it has no terminator; the lines, the last first,
  // as the record carries them.
  std::vector<vardek::console_line> finish();

 private:
  void end_line();

  std::uint64_t limit_;
  std::size_t max_line_;
  std::deque<vardek::console_line> lines_;
  std::uint64_t held_ = 0;  // text bytes in lines_
  std::uint64_t dropped_ = 0;
  vardek::console_line current_;
  bool in_line_ = false;
  bool cut_ = false;  // the last line was cut at max_line: a newline right after it ends nothing more
};

}  // namespace upload
