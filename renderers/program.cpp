#include "renderers/program.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <iostream>

#include "platform/cli/cli.hpp"
#include "platform/fs/fs.hpp"

namespace renderers {

namespace {

// A page named by -o replaces a file whole, through a temporary file and a
// rename; what exists and is no regular file (/dev/null, a FIFO) is written
// into instead, since a rename would put a regular file in its place.
files::Result<void> write_page(const std::string& path, std::string_view page) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return files::write_file(path, page);
  return files::replace_file(path, page, 0644);
}

}  // namespace

int run_renderer(const Renderer& renderer, int argc, char** argv) {
  CLI::App app(renderer.description, renderer.name);
  app.set_version_flag("--version", std::to_string(renderer.version), "print the renderer's version and exit");
  std::string input;
  std::string output;
  app.add_option(renderer.input, input, "the file to render")->required()->type_name("FILE");
  app.add_option("-o,--output", output,
                 "write the page to FILE (replaced whole, through a temporary file beside it; a device or FIFO is "
                 "written into) instead of standard output")
      ->type_name("FILE");
  app.footer("EXIT STATUS\n  0 the page was written, 1 the input could not be read or rendered,\n"
             "  124 a command-line error, 125 an internal failure.");
  return cli::run(app, argc, argv, [&] {
    auto page = renderer.render(input);
    if (!page) {
      std::cerr << renderer.name << ": " << page.error() << "\n";
      return cli::exit_error;
    }
    if (output.empty()) {
      if (auto r = files::write_all(1, *page); !r) {
        std::cerr << renderer.name << ": standard output: " << r.error() << "\n";
        return cli::exit_error;
      }
      return cli::exit_ok;
    }
    if (auto r = write_page(output, *page); !r) {
      std::cerr << renderer.name << ": " << r.error() << "\n";
      return cli::exit_error;
    }
    return cli::exit_ok;
  });
}

std::string counted(std::uint64_t n, std::string_view noun, std::string_view plural) {
  if (n == 1) return fmt::format("1 {}", noun);
  if (plural.empty()) return fmt::format("{} {}s", n, noun);
  return fmt::format("{} {}", n, plural);
}

}  // namespace renderers
