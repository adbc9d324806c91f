#pragma once
// The dependency graph page of `tindle`: the installed packages of an opam
// switch export and the edges of their `depends` formulas resolved against
// the installed set, laid out by Graphviz and drawn as inline SVG.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/opam/switch.hpp"

namespace renderers {

struct PackageNode {
  opam::Package package;
  std::string synopsis;          // empty when the export has no definition or none is given
  bool defined = false;          // the export holds the package's opam file
  bool root = false;
  std::vector<std::size_t> deps;         // indices of installed dependencies, sorted, no self
  std::vector<std::string> not_installed;  // depends names the switch does not hold
  // Items of `depends` that are no formula (a malformed constraint, say), as
  // written; the package such an item names still counts as a dependency.
  std::vector<std::string> unreadable;
};

struct DependencyGraph {
  std::vector<PackageNode> nodes;  // in the installed set's order
};

// Roots are the export's `roots` when it names any, else the packages no
// other installed package depends on.
DependencyGraph dependency_graph(const opam::SwitchExport& sw);

// The edges to draw: all of them, or only those not implied by a longer path
// (the transitive reduction; a dependency that leads back to the package
// implies nothing, so cycles keep their edges).
std::vector<std::pair<std::size_t, std::size_t>> drawn_edges(const DependencyGraph& graph, bool reduce);

// Above this many packages the page draws the transitive reduction with
// dot's cheaper settings; smaller graphs get every edge and the full dot.
inline constexpr std::size_t large_graph = 200;

// The self-contained HTML page; an error only if Graphviz fails. `large`
// is the threshold above which the graph counts as large (a benchmark
// compares both layouts on one graph).
std::expected<std::string, std::string> dependencies_page(const DependencyGraph& graph, std::string_view title,
                                                          std::size_t large = large_graph);

}  // namespace renderers
