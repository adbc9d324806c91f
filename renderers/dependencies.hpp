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

// The edges to draw: all of them, or a reduction that keeps what reaches
// what: between the cycles' groups (strongly connected components) only the
// edges no longer path implies (the transitive reduction), and inside a
// group of several packages a spanning tree out of its first member and one
// into it, so that each still reaches every other. Near-linear: bit sets
// over the groups, whatever the density.
std::vector<std::pair<std::size_t, std::size_t>> drawn_edges(const DependencyGraph& graph, bool reduce);

// How much the page draws and how: a switch of at most `full_nodes`
// packages and `full_edges` dependencies gets every edge and the full dot;
// a larger or denser one the reduction with dot's cheaper settings, and at
// most `max_edges` edges of it (the page then says so).
struct Drawing {
  std::size_t full_nodes = 200;
  std::size_t full_edges = 1000;
  std::size_t max_edges = 2000;
};

// The self-contained HTML page; an error only if Graphviz fails.
std::expected<std::string, std::string> dependencies_page(const DependencyGraph& graph, std::string_view title,
                                                          const Drawing& drawing = {});

}  // namespace renderers
