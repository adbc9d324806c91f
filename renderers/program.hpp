#pragma once
// The command line shared by the renderers: `PROGRAM INPUT [-o FILE]` and
// `PROGRAM --version`, the page to standard output or to FILE, errors on
// standard error with exit status 1 (124 for a bad command line).
#include <expected>
#include <functional>
#include <string>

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

}  // namespace renderers
