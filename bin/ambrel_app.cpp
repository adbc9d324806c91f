// ambrel: the treemap of a binary's size composition, from its debug file.
#include <filesystem>

#include "renderers/binary_sizes.hpp"
#include "renderers/program.hpp"
#include "renderers/treemap.hpp"

// The renderer's name, version and description are handed to run_renderer together with the
// function that turns the input path into the page text.
int main(int argc, char** argv) {
  return renderers::run_renderer(
      {.name = "ambrel",
       .version = 1,
       .description = "Writes a self-contained HTML treemap of a binary's symbol sizes, grouped by library "
                      "path and compilation unit, from its ELF debug file.",
       .input = "FILE.debug",
       .render = [](const std::string& input) -> std::expected<std::string, std::string> {
         // If the symbol sizes cannot be read, their error message becomes the renderer's error
         // unchanged, and no page is built.
         auto sizes = renderers::read_binary_sizes(input);
         if (!sizes) return std::unexpected(std::move(sizes.error()));
         // The page gets only the input's last path component: for /x/y/app.debug that is
         // app.debug.
         return renderers::treemap_page(*sizes, std::filesystem::path(input).filename().string());
       }},
      argc, argv);
}
