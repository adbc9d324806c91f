#pragma once
// The treemap page of `ambrel`: a binary's symbols grouped by library path
// (the directory of their compilation unit) and compilation unit, laid out as
// a squarified treemap in inline SVG.
#include <string>
#include <string_view>
#include <vector>

#include "renderers/binary_sizes.hpp"

namespace renderers {

struct Rect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

// Squarified layout: one rectangle per value, in the values' order, tiling
// `area` with areas proportional to the values. The values must be sorted
// largest first and positive; an empty list or a zero total gives none.
std::vector<Rect> squarify(const std::vector<double>& values, Rect area);

// At most this many symbols get a rectangle of their own; the smaller rest of
// each unit is one "smaller symbols" rectangle, so a page stays a few MB
// whatever the binary.
inline constexpr std::size_t max_drawn_symbols = 4000;

// The self-contained HTML page for the binary; `title` (the input's file
// name) is escaped like every symbol and unit name. Boxes smaller than a few
// square units of the 1200 x 720 drawing are left out, and the table lists
// the 1,000 largest units: a page stays bounded whatever the binary.
std::string treemap_page(const BinarySizes& sizes, std::string_view title);

}  // namespace renderers
