/*
 * Turns an opam switch export into an HTML page that draws its installed packages and their
 * dependencies. dependency_graph resolves each package's `depends` names against the installed
 * set, and dependencies_page takes that graph through drawn_edges (every edge, or a reduction),
 * lay_out (Graphviz dot, positions read back from attributes) and svg_of. A node's position in
 * graph.nodes is its identity throughout: deps, the edge pairs, the Graphviz node names and
 * Layout::nodes all use that index. Layout::edges follows the order of the edge list handed to
 * lay_out.
 */
#include "renderers/dependencies.hpp"

#include <graphviz/cgraph.h>
#include <graphviz/gvc.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>

#include "platform/html/html.hpp"
#include "renderers/program.hpp"
#include "platform/opam/fields.hpp"
#include "platform/opam/printer.hpp"

namespace renderers {

namespace {

// The package names of a `depends` field, read item by item so that one
// malformed item loses nothing else: it goes to `unreadable` as written,
// and the name it starts with, if any, still counts.
std::vector<std::string> depends_names(const opam::File& file, std::vector<std::string>& unreadable) {
  const opam::Value* field = opam::field(file, "depends");
  if (field == nullptr) return {};
  // The whole field is tried as one formula first; only when that fails is it read item by item.
  if (auto formula = opam::parse_formula(*field, opam::Logop::And)) return opam::package_names(*formula);
  std::vector<std::string> names;
  const auto* list = opam::as<opam::List>(*field);
  // A field that is no list is read as a list of that one item.
  for (const opam::Value& item : list != nullptr ? list->items : opam::Values{*field}) {
    if (auto formula = opam::parse_formula(item, opam::Logop::And)) {
      for (std::string& name : opam::package_names(*formula)) names.push_back(std::move(name));
      continue;
    }
    unreadable.push_back(opam::print_value(item));
    const auto* option = opam::as<opam::Option>(item);
    // An item such as a name with a malformed option still yields its name when that name is
    // valid.
    const auto* name = opam::as<opam::String>(option != nullptr ? *option->value : item);
    if (name != nullptr && opam::is_valid_name(name->value)) names.push_back(name->value);
  }
  return names;
}

}  // namespace

DependencyGraph dependency_graph(const opam::SwitchExport& sw) {
  DependencyGraph graph;
  // emplace keeps the first index if a name appears twice, so lookups resolve to the earlier
  // package.
  std::map<std::string, std::size_t, opam::NameLess> index;
  for (const opam::Package& p : sw.installed) {
    index.emplace(p.name, graph.nodes.size());
    graph.nodes.push_back({.package = p});
  }
  std::vector<bool> depended_on(graph.nodes.size(), false);
  for (PackageNode& node : graph.nodes) {
    const opam::File* file = opam::definition(sw, node.package.name);
    if (file == nullptr) continue;
    node.defined = true;
    node.synopsis = opam::synopsis(*file).value_or("");
    // Sets drop repeated names and give deps and not_installed their sorted order.
    std::set<std::size_t> deps;
    std::set<std::string> missing;
    for (const std::string& name : depends_names(*file, node.unreadable)) {
      const auto found = index.find(name);
      if (found == index.end()) missing.insert(name);
      else if (&graph.nodes[found->second] != &node) deps.insert(found->second);
    }
    node.deps.assign(deps.begin(), deps.end());
    node.not_installed.assign(missing.begin(), missing.end());
    for (std::size_t d : node.deps) depended_on[d] = true;
  }
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    PackageNode& node = graph.nodes[i];
    // A package without an opam file in the export adds no edges, so without explicit roots it is
    // a root unless someone depends on it.
    node.root = sw.roots.empty() ? !depended_on[i] : sw.roots.contains(node.package);
  }
  return graph;
}

namespace {

using Edges = std::vector<std::pair<std::size_t, std::size_t>>;

// A set of small integers, one bit each.
class Bits {
 public:
  // Rounds up to whole words: n = 65 gives 2 words. Indices must be below n, and merge expects an
  // equal-sized set.
  explicit Bits(std::size_t n) : words_((n + 63) / 64, 0) {}
  void insert(std::size_t i) { words_[i / 64] |= std::uint64_t{1} << (i % 64); }
  bool contains(std::size_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
  void merge(const Bits& other) {
    for (std::size_t w = 0; w < words_.size(); ++w) words_[w] |= other.words_[w];
  }

 private:
  std::vector<std::uint64_t> words_;
};

// The strongly connected components (Tarjan's, without recursion): each
// node's component, numbered so that a component comes after every one it
// reaches.
std::vector<std::size_t> components(const DependencyGraph& graph, std::size_t& count) {
  // calls stands in for the recursion: each frame is a node and the position of the next dep to
  // follow. A component gets its number only after every component it reaches has been numbered,
  // which drawn_edges relies on.
  constexpr std::size_t unvisited = std::numeric_limits<std::size_t>::max();
  const std::size_t n = graph.nodes.size();
  std::vector<std::size_t> index(n, unvisited), low(n, 0), component(n, unvisited);
  std::vector<std::size_t> stack;
  std::vector<std::pair<std::size_t, std::size_t>> calls;  // node, next dependency to follow
  std::size_t next_index = 0;
  count = 0;
  for (std::size_t root = 0; root < n; ++root) {
    if (index[root] != unvisited) continue;
    calls.emplace_back(root, 0);
    index[root] = low[root] = next_index++;
    stack.push_back(root);
    while (!calls.empty()) {
      // These references can dangle once emplace_back grows calls, which is why every branch that
      // pushes ends in continue before using them again.
      auto& [u, at] = calls.back();
      const auto& deps = graph.nodes[u].deps;
      if (at < deps.size()) {
        const std::size_t v = deps[at++];
        if (index[v] == unvisited) {
          index[v] = low[v] = next_index++;
          stack.push_back(v);
          calls.emplace_back(v, 0);
        } else if (component[v] == unvisited) {
          low[u] = std::min(low[u], index[v]);
        }
        continue;
      }
      const std::size_t done = u;
      calls.pop_back();
      // When a frame finishes, its low value lowers its caller's, as the return from a recursive
      // call would.
      if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[done]);
      if (low[done] != index[done]) continue;
      // w starts as unvisited so the loop pops at least once, down to and including done.
      for (std::size_t w = unvisited; w != done;) {
        w = stack.back();
        stack.pop_back();
        component[w] = count;
      }
      ++count;
    }
  }
  return component;
}

// Inside each component of several nodes: a tree of edges out of its first
// node and one into it, both breadth first and within the component.
void spanning_edges(const DependencyGraph& graph, const std::vector<std::size_t>& component, Edges& out) {
  const std::size_t n = graph.nodes.size();
  // Reverse edges, kept only within a component, for the inward search.
  std::vector<std::vector<std::size_t>> dependents(n);
  for (std::size_t u = 0; u < n; ++u)
    for (std::size_t v : graph.nodes[u].deps)
      if (component[u] == component[v]) dependents[v].push_back(u);
  std::vector<bool> first_seen(n, false);  // a component's first node was met
  std::vector<bool> reached_out(n, false), reached_in(n, false);
  std::set<std::pair<std::size_t, std::size_t>> kept;
  for (std::size_t root = 0; root < n; ++root) {
    // A node with no dependent inside its component is alone in it (self-dependencies were
    // dropped), so singletons get no edges here.
    if (first_seen[component[root]] || dependents[root].empty()) continue;
    first_seen[component[root]] = true;
    // The outward search lets root reach every member; the inward one lets every member reach
    // root; together each member reaches every other through root. The set merges an edge both
    // searches pick.
    for (const bool outwards : {true, false}) {
      std::vector<bool>& reached = outwards ? reached_out : reached_in;
      std::vector<std::size_t> queue{root};
      reached[root] = true;
      for (std::size_t i = 0; i < queue.size(); ++i) {
        const std::size_t u = queue[i];
        for (std::size_t v : outwards ? graph.nodes[u].deps : dependents[u]) {
          if (component[v] != component[root] || reached[v]) continue;
          reached[v] = true;
          queue.push_back(v);
          // The inward search walks u to its dependent v, so the drawn edge is still v depends on
          // u.
          kept.insert(outwards ? std::pair{u, v} : std::pair{v, u});
        }
      }
    }
  }
  out.insert(out.end(), kept.begin(), kept.end());
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> drawn_edges(const DependencyGraph& graph, bool reduce) {
  const std::size_t n = graph.nodes.size();
  Edges edges;
  // Unreduced, every dependency is an edge, in node order.
  if (!reduce) {
    for (std::size_t u = 0; u < n; ++u)
      for (std::size_t v : graph.nodes[u].deps) edges.emplace_back(u, v);
    return edges;
  }
  std::size_t count = 0;
  const std::vector<std::size_t> component = components(graph, count);
  // The edges between components, each by the first edge that joins them.
  std::vector<std::map<std::size_t, std::pair<std::size_t, std::size_t>>> joins(count);
  // try_emplace keeps the first edge, in node order, between two components and ignores the rest.
  for (std::size_t u = 0; u < n; ++u)
    for (std::size_t v : graph.nodes[u].deps)
      if (component[u] != component[v]) joins[component[u]].try_emplace(component[v], u, v);
  // reach[c]: the components c reaches through at least one edge; those it
  // reaches come first in the numbering.
  std::vector<Bits> reach(count, Bits(count));
  // Every join goes from c to a lower-numbered d, so reach[d] is complete before c reads it. An
  // edge to d is dropped when d is reached through another direct target: with c→d1, c→d2 and
  // d1→d2, reach[d1] holds d2, so only c→d1 remains.
  for (std::size_t c = 0; c < count; ++c) {
    Bits implied(count);  // reached through another dependency
    for (const auto& [d, edge] : joins[c]) {
      reach[c].merge(reach[d]);
      reach[c].insert(d);
      implied.merge(reach[d]);
    }
    for (const auto& [d, edge] : joins[c])
      if (!implied.contains(d)) edges.push_back(edge);
  }
  spanning_edges(graph, component, edges);
  // Sorting by (from, to) makes the output deterministic and decides which edges survive the
  // max_edges cut.
  std::sort(edges.begin(), edges.end());
  return edges;
}

namespace {

struct GvcFree {
  void operator()(GVC_t* c) const { gvFreeContext(c); }
};
struct GraphClose {
  void operator()(Agraph_t* g) const { agclose(g); }
};

struct Point {
  double x = 0;
  double y = 0;
};

struct PlacedNode {
  Point center;
  double width = 0;   // points
  double height = 0;
};

struct EdgeCurve {
  std::vector<Point> curve;  // Bézier points: a start, then three per segment
  std::optional<Point> end;  // the arrow's tip, past the curve's end
};

struct Layout {
  double width = 0;
  double height = 0;
  std::vector<PlacedNode> nodes;
  std::vector<EdgeCurve> edges;
};

// agsafeset declares the attribute with an empty default when the object's graph lacks it, then
// sets it.
void set(void* object, const char* name, const std::string& value) {
  agsafeset(object, const_cast<char*>(name), const_cast<char*>(value.c_str()), const_cast<char*>(""));
}

// "x,y" -> the point; false when the text is no pair of numbers.
bool parse_point(std::string_view text, Point& p) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  const auto x = text.substr(0, comma);
  const auto y = text.substr(comma + 1);
  return std::from_chars(x.data(), x.data() + x.size(), p.x).ec == std::errc{} &&
         std::from_chars(y.data(), y.data() + y.size(), p.y).ec == std::errc{};
}

// A missing or unreadable attribute reads as 0.
double number(void* object, const char* name) {
  const char* text = agget(object, const_cast<char*>(name));
  double v = 0;
  if (text != nullptr) std::from_chars(text, text + std::strlen(text), v);
  return v;
}

// An edge's "pos": "[e,x,y] [s,x,y] x,y x,y …".
EdgeCurve edge_points(std::string_view pos) {
  EdgeCurve edge;
  while (!pos.empty()) {
    const auto space = pos.find(' ');
    std::string_view word = pos.substr(0, space);
    pos = space == std::string_view::npos ? std::string_view() : pos.substr(space + 1);
    Point p;
    if (word.starts_with("e,")) {
      if (parse_point(word.substr(2), p)) edge.end = p;
    } else if (!word.starts_with("s,") && parse_point(word, p)) {
      edge.curve.push_back(p);
    }
  }
  return edge;
}

std::expected<Layout, std::string> lay_out(const DependencyGraph& graph,
                                           const std::vector<std::pair<std::size_t, std::size_t>>& edges,
                                           bool large) {
  // g is declared after gvc, so it is closed before the context is freed.
  std::unique_ptr<GVC_t, GvcFree> gvc(gvContext());
  if (!gvc) return std::unexpected("Graphviz could not start");
  std::unique_ptr<Agraph_t, GraphClose> g(agopen(const_cast<char*>("deps"), Agstrictdirected, nullptr));
  set(g.get(), "rankdir", "LR");
  set(g.get(), "ranksep", "0.6");
  set(g.get(), "nodesep", "0.1");
  if (large) {
    // Straight edges and bounded crossing/rank refinement: seconds instead of
    // a quarter minute at 2,000 packages.
    set(g.get(), "splines", "false");
    set(g.get(), "mclimit", "0.1");
    set(g.get(), "nslimit", "1");
    set(g.get(), "nslimit1", "1");
  }
  std::vector<Agnode_t*> nodes;
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    // Names "n0", "n1", … are unique per index; the package name goes only into the label.
    Agnode_t* n = agnode(g.get(), const_cast<char*>(fmt::format("n{}", i).c_str()), 1);
    // Package names are letters, digits and - _ +: nothing Graphviz expands.
    set(n, "label", graph.nodes[i].package.name);
    set(n, "shape", "box");
    set(n, "fontsize", "10");
    set(n, "height", "0.25");
    set(n, "margin", "0.05,0.02");
    nodes.push_back(n);
  }
  std::vector<Agedge_t*> drawn;
  // drawn stays parallel to edges, so Layout::edges lines up with the edge list.
  for (const auto& [from, to] : edges) drawn.push_back(agedge(g.get(), nodes[from], nodes[to], nullptr, 1));
  // No layout exists after this failure, so nothing needs gvFreeLayout.
  if (gvLayout(gvc.get(), g.get(), "dot") != 0) return std::unexpected("Graphviz could not lay out the graph");
  // Rendering to the "dot" format writes the positions into the attributes.
  char* text = nullptr;
  unsigned int length = 0;
  // Only the side effect of writing positions back is wanted; the rendered text is freed unread.
  const int rendered = gvRenderData(gvc.get(), g.get(), "dot", &text, &length);
  gvFreeRenderData(text);
  if (rendered != 0) {
    gvFreeLayout(gvc.get(), g.get());
    return std::unexpected("Graphviz could not place the graph");
  }
  Layout layout;
  {
    // With bb absent, find yields npos, npos + 1 wraps to 0, the second find fails, and the size
    // stays 0 by 0. For "0,0,540,300" the size is 540 by 300.
    const char* bb = agget(g.get(), const_cast<char*>("bb"));
    std::string_view box = bb != nullptr ? bb : "";
    // "llx,lly,urx,ury" with the lower left at 0,0.
    const auto second_comma = box.find(',', box.find(',') + 1);
    Point upper;
    if (second_comma != std::string_view::npos) parse_point(box.substr(second_comma + 1), upper);
    layout.width = upper.x;
    layout.height = upper.y;
  }
  for (Agnode_t* n : nodes) {
    // Graphviz gives node sizes in inches: a height of 0.25 becomes 18 points.
    PlacedNode placed{{}, number(n, "width") * 72, number(n, "height") * 72};
    const char* pos = agget(n, const_cast<char*>("pos"));
    if (pos != nullptr) parse_point(pos, placed.center);
    layout.nodes.push_back(placed);
  }
  for (Agedge_t* e : drawn) {
    const char* pos = agget(e, const_cast<char*>("pos"));
    layout.edges.push_back(edge_points(pos != nullptr ? pos : ""));
  }
  gvFreeLayout(gvc.get(), g.get());
  return layout;
}

std::string node_title(const PackageNode& node, const DependencyGraph& graph) {
  std::string title = opam::to_string(node.package);
  if (!node.synopsis.empty()) title += "\n" + node.synopsis;
  if (!node.defined) title += "\n(no opam file in the export)";
  if (node.root) title += "\nroot";
  if (!node.deps.empty()) {
    title += "\ndepends on:";
    for (std::size_t d : node.deps) title += " " + graph.nodes[d].package.name;
  }
  if (!node.not_installed.empty()) {
    title += "\nnot installed:";
    for (const std::string& name : node.not_installed) title += " " + name;
  }
  for (const std::string& item : node.unreadable) title += "\nunreadable dependency: " + item;
  return title;
}

// With a layout height of 300, a Graphviz y of 100 maps to 300 − 100 + 4 = 204.
std::string svg_of(const DependencyGraph& graph, const Layout& layout) {
  constexpr double pad = 4;
  // Graphviz puts y upwards; SVG downwards.
  auto px = [&](Point p) { return fmt::format("{:.1f},{:.1f}", p.x + pad, layout.height - p.y + pad); };
  std::string svg = fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0:.0f}" height="{1:.0f}" viewBox="0 0 {0:.0f} {1:.0f}">)"
      R"(<defs><marker id="a" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="6" markerHeight="6" orient="auto">)"
      R"(<path d="M0,0L10,5L0,10z"/></marker></defs><g class="edges">)",
      layout.width + 2 * pad, layout.height + 2 * pad);
  for (const EdgeCurve& edge : layout.edges) {
    if (edge.curve.empty()) continue;
    std::string d = "M" + px(edge.curve[0]);
    // Points come as a start and then three per cubic segment; a trailing incomplete group is left
    // out.
    for (std::size_t i = 1; i + 2 < edge.curve.size(); i += 3)
      d += " C" + px(edge.curve[i]) + " " + px(edge.curve[i + 1]) + " " + px(edge.curve[i + 2]);
    // The line to the arrow tip carries the marker, which sits at the path's end.
    if (edge.end) d += " L" + px(*edge.end);
    svg += fmt::format(R"(<path d="{}"/>)", d);
  }
  svg += "</g>";
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const PackageNode& node = graph.nodes[i];
    const PlacedNode& placed = layout.nodes[i];
    // The rectangle's top-left corner comes from its center and size, with y flipped like the
    // edges.
    const double x = placed.center.x - placed.width / 2 + pad;
    const double y = layout.height - placed.center.y - placed.height / 2 + pad;
    std::string cls = node.root ? "root" : "";
    if (!node.defined) cls += cls.empty() ? "undefined" : " undefined";
    svg += fmt::format(R"(<g class="{}"><title>{}</title>)", cls, html::xml_escape(node_title(node, graph)));
    svg += fmt::format(R"(<rect x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}" rx="3"/>)", x, y, placed.width,
                       placed.height);
    // Text is centered horizontally by the page's CSS; the 3.5 lowers the baseline toward the
    // box's middle.
    svg += fmt::format(R"(<text x="{:.1f}" y="{:.1f}">{}</text></g>)", placed.center.x + pad,
                       layout.height - placed.center.y + pad + 3.5, html::xml_escape(node.package.name));
  }
  svg += "</svg>";
  return svg;
}

}  // namespace

std::expected<std::string, std::string> dependencies_page(const DependencyGraph& graph, std::string_view title,
                                                          const Drawing& drawing) {
  std::size_t roots = 0;
  std::size_t all_edges = 0;
  for (const PackageNode& node : graph.nodes) {
    roots += node.root ? 1 : 0;
    all_edges += node.deps.size();
  }
  // With the defaults a switch of 201 packages, or of 1,001 dependencies, is reduced, and the same
  // flag selects dot's cheaper settings at 452.
  const bool reduce = graph.nodes.size() > drawing.full_nodes || all_edges > drawing.full_edges;
  auto edges = drawn_edges(graph, reduce);
  // The size before truncation, so the summary can state how many of the reduction were cut.
  const std::size_t reduced = edges.size();
  if (edges.size() > drawing.max_edges) edges.resize(drawing.max_edges);
  auto layout = lay_out(graph, edges, reduce);
  if (!layout) return std::unexpected(std::move(layout.error()));
  std::string shown = counted(all_edges, "dependency", "dependencies");
  if (reduce)
    shown = fmt::format("{} of {} dependencies drawn: those no longer path implies, and in each cycle enough to "
                        "close it",
                        edges.size(), all_edges);
  if (edges.size() < reduced)
    shown += fmt::format(" (only the first {} of those {}: hover a package for all of its dependencies)", edges.size(),
                         reduced);
  return fmt::format(R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Dependencies of {0}</title>
<style>
body{{font:13px sans-serif;margin:8px}}
svg text{{font:10px sans-serif;text-anchor:middle;pointer-events:none}}
svg rect{{fill:#eef3fb;stroke:#678}}
svg g.root rect{{fill:#ffd966;stroke:#a60;stroke-width:1.5}}
svg g.undefined rect{{stroke-dasharray:3 2}}
svg g:hover rect{{fill:#bde}}
svg .edges path{{fill:none;stroke:#9aa;stroke-width:.7;marker-end:url(#a)}}
svg marker path{{fill:#9aa}}
.legend span{{padding:0 4px;border:1px solid #678}}
</style></head><body>
<p>{0}: {1}, {2}, {3}. Hover a package for its version, synopsis and dependencies.
<span class="legend"><span style="background:#ffd966">root</span> <span style="border-style:dashed">no opam file</span></span></p>
<div style="overflow:auto">{4}</div>
</body></html>
)",
                     html::xml_escape(title), counted(graph.nodes.size(), "installed package"), counted(roots, "root"), shown, svg_of(graph, *layout));
}

}  // namespace renderers
