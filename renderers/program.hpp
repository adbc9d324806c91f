#pragma once
// The command line shared by the renderers: `PROGRAM INPUT [-o FILE]` and
// `PROGRAM --version`, the page to standard output or to FILE, errors on
// standard error with exit status 1 (124 for a bad command line).
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace renderers {

struct Renderer {
  std::string name;         // the program's name
  int version = 1;          // the cache directory's version the pages belong to
  std::string description;  // one line for --help
  std::string input;        // the input's name in the usage line
  // The page for the input file, or why it cannot be made.
  std::function<std::expected<std::string, std::string>(const std::string& input)> render;
};

int run_renderer(const Renderer& renderer, int argc, char** argv);

// A count with its noun for the pages' summaries: "1 root", "3 roots"; the
// plural is the noun and "s" unless given.
std::string counted(std::uint64_t n, std::string_view noun, std::string_view plural = {});

}  // namespace renderers
