#include "renderers/treemap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>

#include "platform/html/html.hpp"
#include "renderers/program.hpp"

namespace renderers {

namespace {

// The worst aspect ratio of a row of areas laid along a side of length `side`.
double worst_ratio(double sum, double smallest, double largest, double side) {
  const double s2 = sum * sum;
  const double w2 = side * side;
  return std::max(w2 * largest / s2, s2 / (w2 * smallest));
}

// Lays out values[first, last) (already scaled to areas) as one row along the
// shorter side of `area`, and returns what is left of it.
Rect place_row(const std::vector<double>& areas, std::size_t first, std::size_t last, double sum, Rect area,
               std::vector<Rect>& out) {
  if (area.w >= area.h) {
    const double thickness = area.h > 0 ? sum / area.h : 0;
    double y = area.y;
    for (std::size_t i = first; i < last; ++i) {
      const double h = thickness > 0 ? areas[i] / thickness : 0;
      out.push_back({area.x, y, thickness, h});
      y += h;
    }
    return {area.x + thickness, area.y, std::max(0.0, area.w - thickness), area.h};
  }
  const double thickness = area.w > 0 ? sum / area.w : 0;
  double x = area.x;
  for (std::size_t i = first; i < last; ++i) {
    const double w = thickness > 0 ? areas[i] / thickness : 0;
    out.push_back({x, area.y, w, thickness});
    x += w;
  }
  return {area.x, area.y + thickness, area.w, std::max(0.0, area.h - thickness)};
}

}  // namespace

std::vector<Rect> squarify(const std::vector<double>& values, Rect area) {
  std::vector<Rect> out;
  const double total = std::accumulate(values.begin(), values.end(), 0.0);
  if (values.empty() || total <= 0) return out;
  const double scale = area.w * area.h / total;
  std::vector<double> areas;
  for (double v : values) areas.push_back(v * scale);

  std::size_t first = 0;
  while (first < areas.size()) {
    const double side = std::min(area.w, area.h);
    std::size_t last = first + 1;
    double sum = areas[first];
    // Grow the row while that does not make its worst rectangle worse.
    while (last < areas.size()) {
      const double grown = sum + areas[last];
      if (worst_ratio(grown, areas[last], areas[first], side) > worst_ratio(sum, areas[last - 1], areas[first], side))
        break;
      sum = grown;
      ++last;
    }
    area = place_row(areas, first, last, sum, area, out);
    first = last;
  }
  return out;
}

namespace {

constexpr double page_width = 1200;
constexpr double page_height = 720;
constexpr double label_height = 14;
// Labels are 11 units of the page high and the picture scales with its
// window (a frame of the build page is a third of the page wide): below this
// window width they would be smaller than 9 pixels, so they are left out and
// the hover titles remain.
constexpr double label_font = 11;
constexpr double min_label_pixels = 9;
constexpr double body_margin = 8;
constexpr int narrowest_labelled_window =
    static_cast<int>(page_width * min_label_pixels / label_font + 2 * body_margin) + 1;
constexpr double min_box_area = 6;  // square units of the page
constexpr std::size_t max_unit_rows = 1000;

struct Box {
  std::string name;
  std::string title;
  std::uint64_t size = 0;
  std::vector<Box> children;
};

std::string bytes_title(std::string_view kind, std::string_view name, std::uint64_t size) {
  return fmt::format("{}{}: {} bytes", kind, name, size);
}

std::uint64_t total_size(const std::vector<Box>& boxes) {
  std::uint64_t sum = 0;
  for (const Box& b : boxes) sum += b.size;
  return sum;
}

void sort_largest_first(std::vector<Box>& boxes) {
  std::ranges::stable_sort(boxes, std::greater{}, &Box::size);
}

// module -> unit -> symbols, keeping the largest symbols drawn on their own.
std::vector<Box> group(const BinarySizes& sizes) {
  std::vector<const SizedSymbol*> order;
  for (const SizedSymbol& s : sizes.symbols) order.push_back(&s);
  std::ranges::stable_sort(order, std::greater{}, &SizedSymbol::size);

  struct Unit {
    std::vector<Box> symbols;
    std::uint64_t rest = 0;
    std::size_t rest_count = 0;
  };
  std::map<std::string, std::map<std::string, Unit>> modules;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const SizedSymbol& s = *order[i];
    const std::string module = s.unit.empty() ? "(no debug information)" : s.module.empty() ? "." : s.module;
    Unit& unit = modules[module][s.unit.empty() ? "(no compilation unit)" : s.unit];
    if (i < max_drawn_symbols) {
      unit.symbols.push_back({s.name, bytes_title(s.function ? "" : "object ", s.name, s.size), s.size, {}});
    } else {
      unit.rest += s.size;
      ++unit.rest_count;
    }
  }
  std::vector<Box> out;
  for (auto& [module_name, units] : modules) {
    Box module{module_name, {}, 0, {}};
    for (auto& [unit_name, unit] : units) {
      Box box{unit_name, {}, 0, std::move(unit.symbols)};
      if (unit.rest_count > 0) {
        const std::string name = fmt::format("{} smaller symbols", unit.rest_count);
        box.children.push_back({name, bytes_title("", name, unit.rest), unit.rest, {}});
      }
      box.size = total_size(box.children);
      box.title = bytes_title("unit ", unit_name, box.size);
      sort_largest_first(box.children);
      module.children.push_back(std::move(box));
    }
    module.size = total_size(module.children);
    module.title = bytes_title("library ", module_name, module.size);
    sort_largest_first(module.children);
    out.push_back(std::move(module));
  }
  sort_largest_first(out);
  return out;
}

// A stable colour per library path.
int hue_of(std::string_view name) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  return static_cast<int>(h % 360);
}

// The label if the rectangle is wide and tall enough, cut to fit.
void label(std::string& svg, const Rect& r, std::string_view text, double min_height) {
  constexpr double char_width = 6.5;
  if (r.h < min_height || r.w < 40) return;
  const auto fits = static_cast<std::size_t>((r.w - 6) / char_width);
  std::string shown(text.substr(0, fits));
  if (shown.size() < text.size() && shown.size() > 1) shown.replace(shown.size() - 1, 1, "…");
  svg += fmt::format(R"(<text x="{:.1f}" y="{:.1f}">{}</text>)", r.x + 3, r.y + 11, html::xml_escape(shown));
}

void draw(std::string& svg, const std::vector<Box>& boxes, Rect area, int depth, int hue) {
  std::vector<double> values;
  for (const Box& b : boxes) values.push_back(static_cast<double>(b.size));
  const std::vector<Rect> rects = squarify(values, area);
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const Box& box = boxes[i];
    const Rect& r = rects[i];
    // Too small to see (its group's title still counts it); this also bounds
    // the boxes of a page by its area.
    if (r.w < 1 || r.h < 1 || r.w * r.h < min_box_area) continue;
    const int box_hue = depth == 0 ? hue_of(box.name) : hue;
    const int lightness = box.children.empty() ? 72 : 88 - depth * 8;
    svg += fmt::format(R"(<g class="d{}"><title>{}</title>)", depth, html::xml_escape(box.title));
    svg += fmt::format(R"svg(<rect x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}" fill="hsl({},55%,{}%)"/>)svg", r.x,
                       r.y, r.w, r.h, box_hue, lightness);
    if (!box.children.empty()) {
      // Groups keep a stripe for their label when there is room for one.
      const double top = r.h > 3 * label_height && r.w > 60 ? label_height : 1;
      label(svg, r, box.name, 3 * label_height);
      svg += "</g>";
      draw(svg, box.children, {r.x + 1, r.y + top, std::max(0.0, r.w - 2), std::max(0.0, r.h - top - 1)}, depth + 1,
           box_hue);
    } else {
      label(svg, r, box.name, label_height + 2);
      svg += "</g>";
    }
  }
}

}  // namespace

std::string treemap_page(const BinarySizes& sizes, std::string_view title) {
  const std::vector<Box> modules = group(sizes);
  const std::uint64_t total = total_size(modules);

  std::string svg = fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {0} {1}" width="100%" role="img" aria-label="treemap">)",
      page_width, page_height);
  draw(svg, modules, {0, 0, page_width, page_height}, 0, 0);
  svg += "</svg>";

  // The largest units, as many as a table stays readable with.
  std::vector<std::pair<const Box*, const Box*>> units;
  for (const Box& module : modules)
    for (const Box& unit : module.children) units.emplace_back(&module, &unit);
  std::ranges::stable_sort(units, std::greater{}, [](const auto& u) { return u.second->size; });
  std::string rows;
  for (std::size_t i = 0; i < units.size() && i < max_unit_rows; ++i)
    rows += fmt::format("<tr><td>{}</td><td>{}</td><td class=n>{}</td></tr>\n", html::xml_escape(units[i].first->name),
                        html::xml_escape(units[i].second->name), units[i].second->size);
  if (units.size() > max_unit_rows)
    rows += fmt::format("<tr><td colspan=3>and {} smaller units</td></tr>\n", units.size() - max_unit_rows);

  return fmt::format(R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Treemap of {0}</title>
<style>
body{{font:13px sans-serif;margin:{6}px}}
svg text{{font:{7}px sans-serif;pointer-events:none}}
@media (max-width:{8}px){{svg text{{display:none}}}}
svg rect{{stroke:#fff;stroke-width:.5}}
svg g.d0>rect{{stroke:#333;stroke-width:1}}
svg g:hover>rect{{fill-opacity:.7}}
table{{border-collapse:collapse}}td{{padding:1px 8px}}td.n{{text-align:right}}
</style></head><body>
<p>{0}: {1} in {2} of {3}. Hover a box for its name and size.</p>
{4}
<details><summary>Compilation units</summary><table><tr><th>library</th><th>unit</th><th>bytes</th></tr>
{5}</table></details>
</body></html>
)",
                     html::xml_escape(title), counted(total, "byte"), counted(sizes.symbols.size(), "symbol"),
                     counted(sizes.units, "compilation unit"), svg, rows, body_margin, label_font,
                     narrowest_labelled_window - 1);
}

}  // namespace renderers
