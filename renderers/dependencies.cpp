#include "renderers/dependencies.hpp"

#include <graphviz/cgraph.h>
#include <graphviz/gvc.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <cstring>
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
  if (auto formula = opam::parse_formula(*field, opam::Logop::And)) return opam::package_names(*formula);
  std::vector<std::string> names;
  const auto* list = opam::as<opam::List>(*field);
  for (const opam::Value& item : list != nullptr ? list->items : opam::Values{*field}) {
    if (auto formula = opam::parse_formula(item, opam::Logop::And)) {
      for (std::string& name : opam::package_names(*formula)) names.push_back(std::move(name));
      continue;
    }
    unreadable.push_back(opam::print_value(item));
    const auto* option = opam::as<opam::Option>(item);
    const auto* name = opam::as<opam::String>(option != nullptr ? *option->value : item);
    if (name != nullptr && opam::is_valid_name(name->value)) names.push_back(name->value);
  }
  return names;
}

}  // namespace

DependencyGraph dependency_graph(const opam::SwitchExport& sw) {
  DependencyGraph graph;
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
    node.root = sw.roots.empty() ? !depended_on[i] : sw.roots.contains(node.package);
  }
  return graph;
}

std::vector<std::pair<std::size_t, std::size_t>> drawn_edges(const DependencyGraph& graph, bool reduce) {
  const std::size_t n = graph.nodes.size();
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  if (!reduce) {
    for (std::size_t u = 0; u < n; ++u)
      for (std::size_t v : graph.nodes[u].deps) edges.emplace_back(u, v);
    return edges;
  }
  // reach[u]: what u reaches through at least one edge (n * n bits: 0.5 MB
  // for 2,000 packages).
  std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
  for (std::size_t u = 0; u < n; ++u) {
    std::vector<std::size_t> stack(graph.nodes[u].deps.begin(), graph.nodes[u].deps.end());
    while (!stack.empty()) {
      const std::size_t v = stack.back();
      stack.pop_back();
      if (reach[u][v]) continue;
      reach[u][v] = true;
      for (std::size_t w : graph.nodes[v].deps) stack.push_back(w);
    }
  }
  for (std::size_t u = 0; u < n; ++u)
    for (std::size_t v : graph.nodes[u].deps) {
      // u -> v is implied when another direct dependency w reaches v. A w
      // that reaches u back may do so only through u itself (a cycle), so it
      // does not count: cycles keep their edges.
      const bool implied = std::ranges::any_of(graph.nodes[u].deps, [&](std::size_t w) {
        return w != v && reach[w][v] && !reach[w][u];
      });
      if (!implied) edges.emplace_back(u, v);
    }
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
  for (const auto& [from, to] : edges) drawn.push_back(agedge(g.get(), nodes[from], nodes[to], nullptr, 1));
  if (gvLayout(gvc.get(), g.get(), "dot") != 0) return std::unexpected("Graphviz could not lay out the graph");
  // Rendering to the "dot" format writes the positions into the attributes.
  char* text = nullptr;
  unsigned int length = 0;
  const int rendered = gvRenderData(gvc.get(), g.get(), "dot", &text, &length);
  gvFreeRenderData(text);
  if (rendered != 0) {
    gvFreeLayout(gvc.get(), g.get());
    return std::unexpected("Graphviz could not place the graph");
  }
  Layout layout;
  {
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
    for (std::size_t i = 1; i + 2 < edge.curve.size(); i += 3)
      d += " C" + px(edge.curve[i]) + " " + px(edge.curve[i + 1]) + " " + px(edge.curve[i + 2]);
    if (edge.end) d += " L" + px(*edge.end);
    svg += fmt::format(R"(<path d="{}"/>)", d);
  }
  svg += "</g>";
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const PackageNode& node = graph.nodes[i];
    const PlacedNode& placed = layout.nodes[i];
    const double x = placed.center.x - placed.width / 2 + pad;
    const double y = layout.height - placed.center.y - placed.height / 2 + pad;
    std::string cls = node.root ? "root" : "";
    if (!node.defined) cls += cls.empty() ? "undefined" : " undefined";
    svg += fmt::format(R"(<g class="{}"><title>{}</title>)", cls, html::xml_escape(node_title(node, graph)));
    svg += fmt::format(R"(<rect x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}" rx="3"/>)", x, y, placed.width,
                       placed.height);
    svg += fmt::format(R"(<text x="{:.1f}" y="{:.1f}">{}</text></g>)", placed.center.x + pad,
                       layout.height - placed.center.y + pad + 3.5, html::xml_escape(node.package.name));
  }
  svg += "</svg>";
  return svg;
}

}  // namespace

std::expected<std::string, std::string> dependencies_page(const DependencyGraph& graph, std::string_view title,
                                                          std::size_t large_threshold) {
  const bool large = graph.nodes.size() > large_threshold;
  const auto edges = drawn_edges(graph, large);
  auto layout = lay_out(graph, edges, large);
  if (!layout) return std::unexpected(std::move(layout.error()));
  std::size_t roots = 0;
  std::size_t all_edges = 0;
  for (const PackageNode& node : graph.nodes) {
    roots += node.root ? 1 : 0;
    all_edges += node.deps.size();
  }
  const std::string shown =
      large ? fmt::format("{} of {} dependencies drawn: those no longer path implies", edges.size(), all_edges)
            : counted(all_edges, "dependency", "dependencies");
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
