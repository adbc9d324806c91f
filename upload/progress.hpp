#pragma once
// The progress of an upload on a terminal: bytes sent, rate and time left,
// redrawn at most a few times a second on one line.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace upload {

class ProgressBar {
 public:
  // Draws on `out` only when it is a terminal.
  explicit ProgressBar(std::FILE* out);
  ~ProgressBar();
  void update(std::uint64_t sent, std::uint64_t total);
  // Clears the line (before other text is printed, and at the end).
  void clear();

 private:
  std::FILE* out_;
  bool active_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t last_sent_ = 0;  // less sent than before: a new attempt began
};

// "12.3MB / 1.07GB  45.6MB/s  0:21 left": what the bar shows.
std::string progress_line(std::uint64_t sent, std::uint64_t total, double seconds);

}  // namespace upload
