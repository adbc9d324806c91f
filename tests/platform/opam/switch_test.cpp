// Switch exports: reading, failing, degrading and printing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/opam/fields.hpp"
#include "platform/opam/switch.hpp"
#include "tests/platform/opam/util.hpp"
#include "tests/support/param_names.hpp"

namespace {

using namespace opam;

const std::string kExample = R"(extra-files: ["md5=7b48666b13c02ffd7122df4275adc002" "ZXh0cmEK"]
opam-version: "2.0"
roots: ["app.1.0"]
installed: ["app.1.0" "base-x.1" "metrics-influx.0.3.0"]
package "app" {
  opam-version: "2.0"
  version: "1.0"
  synopsis: "An example application"
  description: """\
A first paragraph, with a "quoted" word.

A second paragraph."""
  depends: [
    "base-x"
    "metrics-influx" {>= "0.3.0" & < "0.4"}
    ("Lib_B" {with-test} | "base-x" {build})
    "mirage-monitoring" {= "0.1" & os = "nonexistent"} | "base-x"
  ]
  extra-files: ["extra.txt" "md5=7b48666b13c02ffd7122df4275adc002"]
  url {
    src: "https://example.org/app-1.0.tar.gz"
    checksum: [
      "sha256=d6e9ed85d29171a093114666a86d1fdb448da8843748d45cf33c4666ee691efa"
      "md5=611c627bf8f8ff3f850dafc0be697023"
    ]
  }
  x-mirage-opam-lock-location: "app.opam.locked"
  x-opam-monorepo-duniverse-dirs: [
    [
      "https://example.org/a-1.0.tbz"
      "a"
      [
        "sha256=ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"
        "md5=0cc175b9c0f1b6a831c399e269772661"
      ]
    ]
    ["git+https://example.org/b.git#0123abcd" "b"]
  ]
}
package "base-x" {
  opam-version: "2.0"
  version: "1"
  synopsis: "Base"
}
package "metrics-influx" {
  opam-version: "2.0"
  version: "0.3.0"
  synopsis: "Legacy description header"
  description: "Legacy body text."
  maintainer: "someone@example.org"
  depends: ["base-x"]
}
)";

std::vector<std::string> texts(const PackageSet& set) {
  std::vector<std::string> out;
  for (const auto& p : set) out.push_back(to_string(p));
  return out;
}

SwitchExport must_read(const std::string& text) {
  auto sw = parse_switch_export(text);
  if (!sw) throw std::runtime_error("unexpected failure: " + sw.error());
  return *sw;
}

TEST(OpamSwitch, ReadsAnExport) {
  SwitchExport sw = must_read(kExample);
  EXPECT_EQ(sw.opam_version, "2.0");
  EXPECT_TRUE(sw.compiler.empty());
  EXPECT_TRUE(sw.pinned.empty());
  EXPECT_EQ(texts(sw.roots), std::vector<std::string>{"app.1.0"});
  EXPECT_EQ(texts(sw.installed), (std::vector<std::string>{"app.1.0", "base-x.1", "metrics-influx.0.3.0"}));
  ASSERT_EQ(sw.extra_files.size(), 1u);
  EXPECT_EQ(to_string(sw.extra_files.begin()->first), "md5=7b48666b13c02ffd7122df4275adc002");
  EXPECT_EQ(sw.extra_files.begin()->second, "ZXh0cmEK");
  EXPECT_TRUE(sw.warnings.empty());

  ASSERT_EQ(sw.packages.size(), 3u);
  const File* app = definition(sw, "app");
  ASSERT_TRUE(app);
  EXPECT_EQ(version(*app), "1.0");
  EXPECT_EQ(version(*definition(sw, "base-x")), "1");
  EXPECT_EQ(version(*definition(sw, "metrics-influx")), "0.3.0");
  EXPECT_FALSE(definition(sw, "App"));

  EXPECT_EQ(synopsis(*app), "An example application");
  EXPECT_EQ(description(*app), "A first paragraph, with a \"quoted\" word.\n\nA second paragraph.");
  EXPECT_TRUE(depends_on(*app, "mirage-monitoring"));
  EXPECT_TRUE(extension(*app, "x-mirage-opam-lock-location"));
  const Value* dirs = extension(*app, "x-opam-monorepo-duniverse-dirs");
  ASSERT_TRUE(dirs && as<List>(*dirs));
  EXPECT_EQ(as<List>(*dirs)->items.size(), 2u);

  EXPECT_EQ(synopsis(*definition(sw, "metrics-influx")), "Legacy description header");
  EXPECT_EQ(description(*definition(sw, "metrics-influx")), "Legacy body text.");
  EXPECT_EQ(synopsis(*definition(sw, "base-x")), "Base");
  EXPECT_EQ(description(*definition(sw, "base-x")), std::nullopt);
  EXPECT_TRUE(contains_name(sw.installed, "metrics-influx"));
}

TEST(OpamSwitch, PrintsAsOpamDoes) {
  EXPECT_EQ(print_switch_export(must_read(kExample)), kExample);
}

TEST(OpamSwitch, PrintedExportReadsBackTheSame) {
  SwitchExport sw = must_read(opam_test::fixture("switch-export"));
  EXPECT_TRUE(sw.warnings.empty());
  EXPECT_EQ(must_read(print_switch_export(sw)), sw);
  EXPECT_EQ(texts(sw.pinned), (std::vector<std::string>{"mirage-unikernel-traceroute-hvt.dev", "ocaml-solo5.0.8.1"}));
  EXPECT_EQ(sw.extra_files.size(), 2u);

  // A single pinned package and a single extra file are written without brackets.
  sw.pinned.erase(sw.pinned.begin());
  sw.extra_files.erase(sw.extra_files.begin());
  std::string printed = print_switch_export(sw);
  EXPECT_NE(printed.find("\npinned: \"ocaml-solo5.0.8.1\"\n"), std::string::npos);
  EXPECT_TRUE(printed.starts_with("extra-files: [\n  \"sha256=")) << printed;
  EXPECT_EQ(must_read(printed), sw);
}

// The format requires an opam-version of 2.1 or later to come first, before
// the extra files opam otherwise writes first.
TEST(OpamSwitch, PrintsAVersionOf21OrLaterFirst) {
  const std::string extra = "extra-files: [\"md5=7b48666b13c02ffd7122df4275adc002\" \"ZXh0cmEK\"]\n";
  const std::string body = "roots: [\"base-x.1\"]\ninstalled: [\"base-x.1\"]\n";
  struct Case {
    std::string version;
    std::string printed;
  };
  for (const Case& c : std::vector<Case>{
           {"2.0", extra + "opam-version: \"2.0\"\n" + body},
           {"2.1", "opam-version: \"2.1\"\n" + extra + body},
           {"2.1.5", "opam-version: \"2.1.5\"\n" + extra + body},
       }) {
    SCOPED_TRACE(c.version);
    const SwitchExport sw = must_read("opam-version: \"" + c.version + "\"\n" + extra + body);
    EXPECT_EQ(print_switch_export(sw), c.printed);
    EXPECT_EQ(must_read(c.printed), sw);
  }
}

const std::string kMinimal = "opam-version: \"2.0\"\nroots: [\"base-x.1\"]\ninstalled: [\"base-x.1\"]\n";

struct DegradeCase {
  const char* what;
  std::string text;
  std::string error;  // empty: accepted
  std::vector<std::string> roots;
  std::vector<std::string> installed;
  std::vector<std::string> warnings;
};

DegradeCase fails(const char* what, std::string text, std::string error) {
  return DegradeCase{what, std::move(text), std::move(error), {}, {}, {}};
}

class Degrade : public testing::TestWithParam<DegradeCase> {};

TEST_P(Degrade, FailsOrDropsWhatOpamDoes) {
  const auto& c = GetParam();
  auto sw = parse_switch_export(c.text);
  if (!c.error.empty()) {
    ASSERT_FALSE(sw) << c.what;
    EXPECT_EQ(sw.error(), c.error) << c.what;
    return;
  }
  ASSERT_TRUE(sw) << c.what << ": " << sw.error();
  EXPECT_EQ(texts(sw->roots), c.roots) << c.what;
  EXPECT_EQ(texts(sw->installed), c.installed) << c.what;
  EXPECT_EQ(sw->warnings, c.warnings) << c.what;
}

const std::vector<std::string> kBase = {"base-x.1"};
const std::string kTooNew = "unsupported or missing file format version; should be 2.1 or older";

INSTANTIATE_TEST_SUITE_P(
    Opam, Degrade,
    testing::Values(
        DegradeCase{"unchanged", kMinimal, "", kBase, kBase, {}},
        fails("no opam-version", "roots: [\"base-x.1\"]\n", kTooNew),
        fails("opam-version 2.2", "opam-version: \"2.2\"\nroots: [\"base-x.1\"]\n", kTooNew),
        fails("opam-version not a string", "opam-version: 2\n", kTooNew),
        DegradeCase{"2.1 first", "opam-version: \"2.1\"\nroots: [\"base-x.1\"]\ninstalled: [\"base-x.1\"]\n", "",
                    kBase, kBase, {}},
        fails("2.1 second", "roots: [\"base-x.1\"]\nopam-version: \"2.1\"\n",
                    "line 2, column 1: opam-version must be the first non-comment line"),
        DegradeCase{"2.0 second", "roots: [\"base-x.1\"]\nopam-version: \"2.0\"\ninstalled: [\"base-x.1\"]\n", "",
                    kBase, kBase, {}},
        DegradeCase{"second installed, with an invalid element", kMinimal + "installed: [\"base-x.1\" \"foo\"]\n", "", kBase, kBase,
                    {"Duplicate field installed"}},
        DegradeCase{"invalid installed element alone",
                    "opam-version: \"2.0\"\nroots: [\"base-x.1\"]\ninstalled: [\"base-x.1\" \"foo\"]\n", "", kBase,
                    {}, {"Invalid field installed: invalid package \"foo\""}},
        DegradeCase{"roots without brackets",
                    "opam-version: \"2.0\"\nroots: \"base-x.1\"\ninstalled: [\"base-x.1\"]\n", "", {}, kBase,
                    {"Invalid field roots: expected a list of package strings"}},
        DegradeCase{"second roots", kMinimal + "roots: []\n", "", kBase, kBase, {"Duplicate field roots"}},
        DegradeCase{"unknown field", kMinimal + "frobnicate: 3\n", "", kBase, kBase, {"Invalid field frobnicate"}},
        fails("syntax error", "opam-version: \"2.0\"\ninstalled: [\"base-x.1\" @]\n",
                    "line 2, column 24: '@' is not a valid token"),
        fails("section without opam-version", kMinimal + "package \"base-x\" { version: \"1\" }\n",
                    "package \"base-x\": unsupported or missing file format version; should be 2.0 or older"),
        fails("section with 2.1", kMinimal + "package \"base-x\" { opam-version: \"2.1\" version: \"1\" }\n",
                    "package \"base-x\": unsupported or missing file format version; should be 2.0 or older"),
        DegradeCase{"section with 2.0.5", kMinimal + "package \"base-x\" { opam-version: \"2.0.5\" }\n", "", kBase,
                    kBase, {}},
        fails("section with an invalid name", kMinimal + "package \"base.x\" { opam-version: \"2.0\" }\n",
                    "invalid package name \"base.x\""),
        DegradeCase{"section without label", kMinimal + "package { opam-version: \"2.0\" }\n", "", kBase, kBase,
                    {"Invalid section package"}},
        DegradeCase{"other section", kMinimal + "url { src: \"x\" }\n", "", kBase, kBase, {"Invalid section url"}},
        DegradeCase{"bad fields inside a definition",
                    kMinimal + "package \"base-x\" { opam-version: \"2.0\"  depends: 42  bogus: \"x\" }\n", "", kBase,
                    kBase, {}},
        DegradeCase{"bad extra-files", kMinimal + "extra-files: [\"sha1=00\" \"x\"]\n", "", kBase, kBase,
                    {"Invalid field extra-files: invalid checksum \"sha1=00\": unknown hash kind, expected md5, "
                     "sha256 or sha512"}},
        DegradeCase{"bad pinned", kMinimal + "pinned: [1]\n", "", kBase, kBase,
                    {"Invalid field pinned: invalid package 1"}}),
    test_support::param_names([](const DegradeCase& c) { return c.what; }));

TEST(OpamSwitch, SetsMergeEqualVersionsAndPinnedOptionsAreIgnored) {
  SwitchExport sw = must_read(
      "opam-version: \"2.0\"\ninstalled: [\"b.1\" \"a.1.0\" \"a.1.00\" \"b.01\"]\n"
      "pinned: [\"a.1.0\" {\"obsolete\"} \"b.1\"]\n");
  EXPECT_EQ(texts(sw.installed), (std::vector<std::string>{"a.1.0", "b.1"}));
  EXPECT_EQ(texts(sw.pinned), (std::vector<std::string>{"a.1.0", "b.1"}));
  EXPECT_EQ(texts(must_read("opam-version: \"2.0\"\npinned: \"pinme.0.5\"\n").pinned),
            std::vector<std::string>{"pinme.0.5"});
}

TEST(OpamSwitch, LaterDefinitionOfANameWins) {
  SwitchExport sw = must_read(kMinimal +
                              "package \"a\" { opam-version: \"2.0\" version: \"1\" }\n"
                              "package \"a\" { opam-version: \"2.0\" version: \"2\" }\n");
  ASSERT_EQ(sw.packages.size(), 1u);
  EXPECT_EQ(version(*definition(sw, "a")), "2");
}

TEST(OpamSwitch, DefinitionsAreOrderedByName) {
  SwitchExport sw = must_read(kMinimal +
                              "package \"b\" { opam-version: \"2.0\" }\n"
                              "package \"B\" { opam-version: \"2.0\" }\n"
                              "package \"a\" { opam-version: \"2.0\" }\n");
  std::vector<std::string> names;
  for (const auto& [n, file] : sw.packages) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "B", "b"}));
}

}  // namespace
