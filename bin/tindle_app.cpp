// tindle: the dependency graph of the packages of an opam switch export.
#include <filesystem>

#include "platform/fs/fs.hpp"
#include "platform/opam/switch.hpp"
#include "renderers/dependencies.hpp"
#include "renderers/program.hpp"

namespace {

// Switch exports are small; a larger file is no export worth drawing.
constexpr std::size_t max_export_bytes = 64 << 20;

}  // namespace

// The render function gets the OPAM-SWITCH path and returns the HTML page or an error message;
// run_renderer receives argc and argv along with it.
int main(int argc, char** argv) {
  return renderers::run_renderer(
      {.name = "tindle",
       .version = 1,
       .description = "Writes a self-contained HTML page with the dependency graph of the installed packages "
                      "of an opam switch export, laid out by Graphviz.",
       .input = "OPAM-SWITCH",
       .render = [](const std::string& input) -> std::expected<std::string, std::string> {
         std::error_code ec;
         // When the size cannot be read, ec is set and this check is skipped, and read_all then
         // reports the problem; 64 << 20 is 67,108,864 bytes, the 64 MiB of the message.
         if (const auto size = std::filesystem::file_size(input, ec); !ec && size > max_export_bytes)
           return std::unexpected(input + ": larger than 64 MiB, not a switch export");
         auto text = files::read_all(input);
         if (!text) return std::unexpected(std::move(text.error()));
         auto sw = opam::parse_switch_export(*text);
         if (!sw) return std::unexpected(input + ": not an opam switch export: " + sw.error());
         // Only the file name is passed on, so /tmp/a/switch.export appears as switch.export.
         return renderers::dependencies_page(renderers::dependency_graph(*sw),
                                             std::filesystem::path(input).filename().string());
       }},
      argc, argv);
}
