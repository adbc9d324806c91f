// The renderers: the treemap layout, ambrel on a real gcc-built debug file
// checked against nm, tindle on a switch export with a missing dependency, a
// cycle and hostile text, and both programs' refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/html/html.hpp"
#include "platform/opam/switch.hpp"
#include "renderers/dependencies.hpp"
#include "renderers/treemap.hpp"
#include "tests/renderers/fixtures.hpp"
#include "tests/support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Paths of the two programs under test, found through the harness; the tests below start them as
// child processes.
const std::string ambrel = harness::binary("ambrel");
const std::string tindle = harness::binary("tindle");

// Graphviz and fontconfig keep memory for the process's life: in sanitizer
// builds tindle runs with the suppressions for those two libraries only.
harness::Run run_tindle(const std::string& input, const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {tindle, input};
  argv.insert(argv.end(), options.begin(), options.end());
  // VARDEK_SOURCE_DIR is a string macro joined with the literals at compile time, so the
  // suppressions file is found in the source tree whatever the working directory.
  return harness::run(argv, {.env = {{"LSAN_OPTIONS", "suppressions=" VARDEK_SOURCE_DIR
                                                                  "/tests/renderers/lsan.supp:print_suppressions=0"}}});
}

// --- squarify ---

TEST(Squarify, TilesTheAreaWithAreasInProportionAndNoOverlap) {
  // A single value, a descending mix, one value that dwarfs the rest, forty equal values and
  // fractional values; each case must tile the same rectangle.
  const std::vector<std::vector<double>> cases = {
      {1}, {6, 6, 4, 3, 2, 2, 1}, {1000, 1, 1, 1}, std::vector<double>(40, 5.0), {3, 2.5, 2, 1.5, 1, 0.5, 0.25}};
  // The area is offset from the origin, so the bounds checks below catch rectangles placed from
  // (0, 0) rather than from the area's corner.
  const renderers::Rect area{10, 20, 300, 120};
  for (const auto& values : cases) {
    const auto rects = renderers::squarify(values, area);
    ASSERT_EQ(rects.size(), values.size());
    double total = 0;
    for (double v : values) total += v;
    double covered = 0;
    for (std::size_t i = 0; i < rects.size(); ++i) {
      const auto& r = rects[i];
      // Each rectangle's share of the area follows its value: for {1000, 1, 1, 1} the total is
      // 1003, so rect 0 should cover 1000 / 1003 * 36000, about 35892.3.
      const double expected = values[i] / total * area.w * area.h;
      // The tolerance scales with the area: 1e-6 of 300 * 120 is 0.036 square units.
      EXPECT_NEAR(r.w * r.h, expected, 1e-6 * area.w * area.h) << "rect " << i;
      EXPECT_GE(r.x, area.x - 1e-9);
      EXPECT_GE(r.y, area.y - 1e-9);
      EXPECT_LE(r.x + r.w, area.x + area.w + 1e-6);
      EXPECT_LE(r.y + r.h, area.y + area.h + 1e-6);
      covered += r.w * r.h;
      for (std::size_t j = 0; j < i; ++j) {
        const auto& o = rects[j];
        // dx and dy are the widths of the two rectangles' intersection on each axis; a shared edge
        // gives 0, so only a positive overlap on both axes beyond 1e-6 counts as overlap.
        const double dx = std::min(r.x + r.w, o.x + o.w) - std::max(r.x, o.x);
        const double dy = std::min(r.y + r.h, o.y + o.h) - std::max(r.y, o.y);
        EXPECT_FALSE(dx > 1e-6 && dy > 1e-6) << "rects " << j << " and " << i << " overlap";
      }
    }
    // Areas in proportion, inside the bounds and without overlap, summing to the whole area
    // together mean the rectangles tile it exactly.
    EXPECT_NEAR(covered, area.w * area.h, 1e-6 * area.w * area.h);
  }
  // Equal values in a square come out as near squares, not slivers.
  for (const auto& r : renderers::squarify(std::vector<double>(16, 1.0), {0, 0, 100, 100}))
    EXPECT_LE(std::max(r.w / r.h, r.h / r.w), 2.0);
  // No values give no rectangles, not one empty rectangle.
  EXPECT_TRUE(renderers::squarify({}, area).empty());
}

// --- ambrel ---

struct Built {
  harness::TempDir dir;
  // Members are initialised in declaration order, so dir exists before build_debug_file is given
  // its path; swapping the two lines would build in a directory not yet created.
  std::string debug = renderer_fixtures::build_debug_file(dir.path());
};

// name (C++ demangled) -> (size, nm type letter) of the defined, sized symbols.
std::map<std::string, std::pair<std::uint64_t, char>> nm_sizes(const std::string& file) {
  // -S adds sizes, --defined-only drops undefined symbols, and --demangle turns the C++ assembler
  // name of area into "geo::area(int, int)", the form the page is checked against.
  const auto nm = harness::run({"nm", "--size-sort", "-S", "--defined-only", "--demangle", file});
  EXPECT_EQ(nm.status, 0) << nm.err;
  std::map<std::string, std::pair<std::uint64_t, char>> out;
  std::istringstream lines(nm.out);
  std::string address, size, type, name;
  // Each line is address, size, type letter and name; getline after skipping whitespace keeps
  // names that contain spaces, such as the demangled "geo::area(int, int)", whole.
  while (lines >> address >> size >> type && std::getline(lines >> std::ws, name))
    if (std::string("tTdDbBrR").find(type[0]) != std::string::npos)
      out[name] = {std::stoull(size, nullptr, 16), type[0]};
  return out;
}

TEST(Ambrel, ListsEveryFunctionAndUnitWithTheSizesNmReports) {
  Built built;
  const auto page = harness::run({ambrel, built.debug});
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_TRUE(page.out.starts_with("<!DOCTYPE html>"));
  // The page must not pull any resource through a src attribute.
  EXPECT_THAT(page.out, Not(HasSubstr(" src=")));  // nothing loaded from elsewhere

  const auto symbols = nm_sizes(built.debug);
  // Each of these must be in nm's list before the page is compared with it, so a fixture build
  // that lost a symbol fails here rather than silently shrinking the check.
  for (const std::string name :
       {"main", "sum", "square", "helper", "table", "helper_values", "<b>evil&co</b>", "geo::area(int, int)"})
    ASSERT_TRUE(symbols.contains(name)) << name << " missing from nm's list";
  for (const auto& [name, entry] : symbols) {
    const bool function = entry.second == 't' || entry.second == 'T';
    // Functions are titled by name, other symbols with "object " in front, and the name is
    // XML-escaped, so the markup symbol appears as &lt;b&gt;evil&amp;co&lt;/b&gt;.
    const std::string title =
        fmt::format("<title>{}{}: {} bytes</title>", function ? "" : "object ", html::xml_escape(name), entry.first);
    EXPECT_THAT(page.out, HasSubstr(title)) << name;
  }
  auto size = [&](const std::string& name) { return symbols.at(name).first; };
  // A unit's size is the sum of the symbols defined in it: prog.c defines main, sum, square, table
  // and evil, while area is only declared there and counts for shape.cpp.
  const auto prog = size("main") + size("sum") + size("square") + size("table") + size("<b>evil&co</b>");
  const auto helper = size("helper") + size("helper_values");
  EXPECT_THAT(page.out, HasSubstr(fmt::format("<title>unit prog.c: {} bytes</title>", prog)));
  EXPECT_THAT(page.out, HasSubstr(fmt::format("<title>unit lib/util/helper.c: {} bytes</title>", helper)));
  // lib/util holds just the one unit, so the library's total equals helper.c's.
  EXPECT_THAT(page.out, HasSubstr(fmt::format("<title>library lib/util: {} bytes</title>", helper)));
  EXPECT_THAT(page.out, HasSubstr(fmt::format("<title>unit lib/geo/shape.cpp: {} bytes</title>",
                                              size("geo::area(int, int)"))));
  // The markup in a symbol's name is text on the page.
  EXPECT_THAT(page.out, Not(HasSubstr("<b>evil")));

  // -o writes the same page to the file.
  const std::string out = built.dir / "page.html";
  // With -o, stdout stays empty and the file holds the same bytes as the page printed without it.
  const auto to_file = harness::run({ambrel, "-o", out, built.debug});
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(harness::read_file(out), page.out);
}

TEST(Ambrel, RefusesWhatIsNoUsableElfFileWithAClearError) {
  Built built;
  const std::string elf = harness::read_file(built.debug);
  const std::string stripped = built.dir / "stripped";
  // The executable stripped of all symbols is a valid ELF file that ambrel must refuse for lacking
  // a symbol table, unlike the cut and text files refused earlier.
  ASSERT_EQ(harness::run({"strip", "--strip-all", "-o", stripped, built.dir / "prog"}).status, 0);
  harness::write_file(built.dir / "text", "int main;\n");
  // The first 200 bytes of a real ELF file: long enough to start like one, too short to read.
  harness::write_file(built.dir / "cut", elf.substr(0, 200));
  harness::write_file(built.dir / "empty", "");
  struct Case {
    std::string file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"text", "text: not an ELF file"},
      {"empty", "empty: not an ELF file"},
      {"cut", "cut: truncated ELF file"},
      {"stripped", "stripped: has no symbol table"},
      {"absent", "absent: cannot open: No such file or directory"},
  };
  for (const auto& c : cases) {
    const std::string out = built.dir / (c.file + ".html");
    const auto r = harness::run({ambrel, "-o", out, built.dir / c.file});
    EXPECT_EQ(r.status, 1) << c.file;
    // Errors name the program, then the path as given, then the reason.
    EXPECT_THAT(r.err, HasSubstr("ambrel: " + built.dir / c.error)) << c.file;
    // A refused input leaves no output file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(out)) << c.file;
  }
  // Only the written page itself is left in the directory: no temporaries.
  for (const auto& entry : fs::directory_iterator(built.dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST(Renderers, PrintTheirVersionAndRefuseABadCommandLine) {
  for (const auto& program : {ambrel, tindle}) {
    const auto version = harness::run({program, "--version"});
    EXPECT_EQ(version.status, 0);
    // Both programs print the same version, followed by a newline, and exit 0.
    EXPECT_EQ(version.out, "1\n");
    // Zero or two positional arguments are a command-line error, reported by exit status 124
    // rather than the 1 used for unreadable input.
    EXPECT_EQ(harness::run({program}).status, 124);
    EXPECT_EQ(harness::run({program, "a", "b"}).status, 124);
  }
}

// --- tindle ---

opam::SwitchExport fixture_switch(const std::string& extra = "") {
  // The extra text goes before the export, so top-level fields such as roots come ahead of the
  // package blocks.
  auto sw = opam::parse_switch_export(extra + renderer_fixtures::switch_export);
  // A fixture that fails to parse aborts the test with the parser's own message.
  if (!sw) throw std::runtime_error(sw.error());
  return *sw;
}

// "from -> to" for each edge, by package name.
std::set<std::string> named(const renderers::DependencyGraph& graph,
                            const std::vector<std::pair<std::size_t, std::size_t>>& edges) {
  std::set<std::string> out;
  for (const auto& [from, to] : edges)
    out.insert(graph.nodes[from].package.name + " -> " + graph.nodes[to].package.name);
  return out;
}

TEST(DependencyGraph, ResolvesDependsAgainstTheInstalledSetThroughCyclesAndGaps) {
  const auto graph = renderers::dependency_graph(fixture_switch());
  // "gone" is not installed, so it gets no edge; the alternative "cyc-x" | "lib-b" gives cyc-y an
  // edge to each; version constraints do not affect the edges.
  const std::set<std::string> all = {"app -> lib-a", "app -> lib-b", "app -> cyc-x", "lib-a -> lib-b",
                                     "cyc-x -> cyc-y", "cyc-y -> cyc-x", "cyc-y -> lib-b"};
  EXPECT_EQ(named(graph, renderers::drawn_edges(graph, false)), all);
  // The reduction drops what a longer path implies and keeps the cycle.
  std::set<std::string> reduced = all;
  // app -> lib-b is implied by app -> lib-a -> lib-b; no other edge has a longer path with the
  // same ends, so only this one goes.
  reduced.erase("app -> lib-b");
  EXPECT_EQ(named(graph, renderers::drawn_edges(graph, true)), reduced);

  std::map<std::string, const renderers::PackageNode*> by_name;
  for (const auto& n : graph.nodes) by_name[n.package.name] = &n;
  // A dependency missing from the installed set is kept on the package as a name.
  EXPECT_EQ(by_name.at("app")->not_installed, std::vector<std::string>{"gone"});
  // bare is installed but has no package block, so it is a node without definition.
  EXPECT_FALSE(by_name.at("bare")->defined);
  // Without roots in the export, the roots are what nothing depends on.
  std::set<std::string> roots;
  for (const auto& n : graph.nodes)
    if (n.root) roots.insert(n.package.name);
  // app and bare are the only packages that no installed package depends on.
  EXPECT_EQ(roots, (std::set<std::string>{"app", "bare"}));
  // The export's own roots win.
  const auto rooted = renderers::dependency_graph(fixture_switch("roots: [\"lib-b.0.3\"]\n"));
  for (const auto& n : rooted.nodes) EXPECT_EQ(n.root, n.package.name == "lib-b") << n.package.name;
}

TEST(Tindle, DrawsTheGraphWithRootsHighlightedAndEveryNameEscaped) {
  harness::TempDir dir;
  harness::write_file(dir / "opam-switch", renderer_fixtures::switch_export);
  const auto page = run_tindle(dir / "opam-switch");
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_TRUE(page.out.starts_with("<!DOCTYPE html>"));
  EXPECT_THAT(page.out, Not(HasSubstr("<script")));
  // The title lists name.version, the escaped synopsis, root, the dependencies in sorted order
  // rather than as written, then the missing ones; the single quote becomes &#39;.
  EXPECT_THAT(page.out, HasSubstr("<title>app.1.0\n&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; friends\n"
                                  "root\ndepends on: cyc-x lib-a lib-b\nnot installed: gone</title>"));
  // The class carries both states of bare, and the description stands where the synopsis would be.
  EXPECT_THAT(page.out, HasSubstr("<g class=\"root undefined\"><title>bare.5\n(no opam file in the export)\nroot"));
  // lib-a is neither a root nor undefined, so its class is empty.
  EXPECT_THAT(page.out, HasSubstr("<g class=\"\"><title>lib-a.2.1\nThe first library\n"));
  // One path per edge, the cycle's two included.
  const auto edges = page.out.substr(page.out.find("<g class=\"edges\">"));
  std::size_t paths = 0;
  // find returns npos once no path is left, and npos exceeds the position of "</g>", which ends
  // the loop.
  for (auto at = edges.find("<path d=\"M"); at < edges.find("</g>"); at = edges.find("<path d=\"M", at + 1)) ++paths;
  // Seven is the size of the unreduced edge set above, so by default tindle draws every edge, the
  // cycle's pair included.
  EXPECT_EQ(paths, 7u);
}

// -o replaces a regular file through a rename, but writes into a FIFO (or
// a device such as /dev/null) instead of putting a file in its place.
TEST(Tindle, WritesIntoAnOutputThatIsNoRegularFile) {
  harness::TempDir dir;
  harness::write_file(dir / "opam-switch", renderer_fixtures::switch_export);
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string read;
  // Opening a FIFO blocks until the other end is opened, so the reader has to run alongside tindle
  // or neither would return.
  std::thread reader([&] { read = harness::read_file(fifo); });
  const auto run = run_tindle(dir / "opam-switch", {"-o", fifo});
  reader.join();
  EXPECT_EQ(run.status, 0) << run.err;
  // The path is still a FIFO after the run, not a regular file renamed over it.
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(read.starts_with("<!DOCTYPE html>"));
}

// One malformed constraint costs the package nothing else: the item is
// shown as written, the package it names is still a dependency.
TEST(Tindle, ShowsAnUnreadableDependencyAndKeepsTheRestOfThePackage) {
  harness::TempDir dir;
  // lib-b's constraint compares with a bare number and lib-c's is a single quoted string holding a
  // space; both are kept as written and escaped, lib-b stays a dependency, and lib-c, not
  // installed, is listed as such.
  harness::write_file(dir / "opam-switch", R"(opam-version: "2.0"
installed: ["app.1.0" "lib-a.2" "lib-b.3"]
package "app" {
  opam-version: "2.0"
  synopsis: "The application"
  depends: ["lib-a" {>= "1"} "lib-b" {>= 3} "lib-c" {= "1 2"}]
}
)");
  const auto page = run_tindle(dir / "opam-switch");
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_THAT(page.out, HasSubstr("<title>app.1.0\nThe application\nroot\ndepends on: lib-a lib-b\n"
                                  "not installed: lib-c\n"
                                  "unreadable dependency: &quot;lib-b&quot; {&gt;= 3}\n"
                                  "unreadable dependency: &quot;lib-c&quot; {= &quot;1 2&quot;}</title>"));
}

TEST(Tindle, RefusesWhatIsNoSwitchExportWithAClearError) {
  harness::TempDir dir;
  // The list lacks its closing bracket, so the message points at a line.
  harness::write_file(dir / "bad", "installed: [\"app.1.0\"\n");
  harness::write_file(dir / "binary", std::string("\x7f" "ELF\0\0\x01", 7));
  struct Case {
    std::string file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bad", "bad: not an opam switch export: line "},
      {"binary", "binary: not an opam switch export: "},
      {"absent", "absent"},
  };
  for (const auto& c : cases) {
    const auto r = run_tindle(dir / c.file);
    EXPECT_EQ(r.status, 1) << c.file;
    // A refused input produces nothing on stdout.
    EXPECT_EQ(r.out, "") << c.file;
    EXPECT_THAT(r.err, HasSubstr("tindle: ")) << c.file;
    EXPECT_THAT(r.err, HasSubstr(c.error)) << c.file;
  }
}

}  // namespace
