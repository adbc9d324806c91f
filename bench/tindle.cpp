// tindle's dependency page for a generated switch of 2,000 packages (or the
// count given) with the layout it chooses for a graph that large (the
// transitive reduction with dot's cheaper settings); then, on 500 packages,
// that layout against full dot with every edge, which smaller switches get;
// then the densest switches of 200 packages, each depending on every other
// (one cycle) or on every earlier one, as tindle draws them.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "bench/timing.hpp"
#include "platform/opam/switch.hpp"
#include "renderers/dependencies.hpp"
#include "tests/renderers/fixtures.hpp"

namespace {

// A switch shaped like real ones: a few base packages everything needs, and
// each other package depending on one to six earlier ones, the low-numbered
// (basic) ones more often; no cycles.
std::string generated_export(int packages) {
  std::string installed;
  std::string definitions;
  for (int i = 0; i < packages; ++i) {
    installed += fmt::format("  \"pkg-{}.{}.{}\"\n", i, i % 5, i % 9);
    std::string depends;
    if (i > 0) depends += "\"pkg-0\" ";
    const int count = i < 4 ? 0 : 1 + static_cast<int>((std::uint32_t(i) * 2654435761u >> 7) % 6);
    for (int k = 0; k < count; ++k) {
      const std::uint32_t h = (std::uint32_t(i) * 40503u + std::uint32_t(k) * 2246822519u) >> 5;
      // Squaring a uniform fraction favours the basic packages.
      const double u = (h % 10007) / 10007.0;
      const int j = static_cast<int>(u * u * i);
      depends += fmt::format("\"pkg-{}\" {{>= \"0.1\"}} ", j);
    }
    definitions += fmt::format(
        "package \"pkg-{0}\" {{\n  opam-version: \"2.0\"\n  version: \"{1}.{2}\"\n"
        "  synopsis: \"Generated package {0}\"\n  depends: [{3}]\n}}\n",
        i, i % 5, i % 9, depends);
  }
  return "opam-version: \"2.0\"\nroots: [\"pkg-" + std::to_string(packages - 1) + "." +
         std::to_string((packages - 1) % 5) + "." + std::to_string((packages - 1) % 9) + "\"]\ninstalled: [\n" +
         installed + "]\n" + definitions;
}

double page_seconds(const renderers::DependencyGraph& graph, const renderers::Drawing& drawing, std::size_t& bytes) {
  return bench::best_seconds(1, [&] {
    auto page = renderers::dependencies_page(graph, "bench", drawing);
    if (!page) throw std::runtime_error(page.error());
    bytes = page->size();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int packages = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (packages < 1) throw std::runtime_error("the package count must be positive");
  // Full dot takes minutes at 2,000 packages (what the threshold avoids): the
  // two layouts are compared on at most 500.
  const int compared = std::min(packages, 500);
  constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();
  for (const int n : {packages, compared}) {
    auto sw = opam::parse_switch_export(generated_export(n));
    if (!sw) throw std::runtime_error(sw.error());
    const auto graph = renderers::dependency_graph(*sw);
    std::size_t edges = 0;
    for (const auto& node : graph.nodes) edges += node.deps.size();
    fmt::print("switch           {} packages, {} dependencies, {} after transitive reduction\n", n, edges,
               renderers::drawn_edges(graph, true).size());
    std::size_t bytes = 0;
    const double quick = page_seconds(graph, {.full_nodes = 0, .full_edges = 0, .max_edges = unbounded}, bytes);
    fmt::print("  reduced, quick {:8.2f} s  ({:.1f} MB page)\n", quick, bytes / 1e6);
    std::fflush(stdout);
    if (n != compared) continue;
    const double full = page_seconds(graph, {.full_nodes = unbounded, .full_edges = unbounded, .max_edges = unbounded}, bytes);
    fmt::print("  full dot       {:8.2f} s  ({:.1f} MB page)\n", full, bytes / 1e6);
    fmt::print("  full / quick   {:8.1f}\n", full / quick);
    break;
  }
  for (const bool cyclic : {true, false}) {
    const std::string text = renderer_fixtures::complete_switch_export(200, cyclic);
    std::size_t bytes = 0;
    std::size_t edges = 0;
    const double seconds = bench::best_seconds(1, [&] {
      auto sw = opam::parse_switch_export(text);
      if (!sw) throw std::runtime_error(sw.error());
      const auto graph = renderers::dependency_graph(*sw);
      edges = renderers::drawn_edges(graph, true).size();
      auto page = renderers::dependencies_page(graph, "bench");
      if (!page) throw std::runtime_error(page.error());
      bytes = page->size();
    });
    fmt::print("complete, 200 packages, each on {}: {} edges reduced, {:.2f} s read and drawn ({:.1f} MB page)\n",
               cyclic ? "every other" : "every earlier", edges, seconds, bytes / 1e6);
  }
}
