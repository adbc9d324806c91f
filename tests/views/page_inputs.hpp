#pragma once
// The data the view tests render pages from: builds, a main binary and the
// two builds of a comparison, shared by the page, comparison and style tests.
#include <fmt/format.h>

#include <string>

#include "db/representation.hpp"
#include "model/compare.hpp"
#include "opamdiff/opamdiff.hpp"
#include "platform/base/ptime.hpp"
#include "platform/base/uuid.hpp"
#include "records/vardek.hpp"

namespace page_inputs {

inline const base::Uuid U = *base::parse_uuid("3f2a6c1e-8b0d-4e5f-9a7b-1c2d3e4f5a6b");
inline const std::string u = "3f2a6c1e-8b0d-4e5f-9a7b-1c2d3e4f5a6b";
inline const base::Ptime T = *base::of_date_time({2024, 5, 1, 10, 20, 30});

inline base::Uuid uuid_n(int n) { return *base::parse_uuid(fmt::format("00000000-0000-4000-8000-{:012}", n)); }

// A build on debian-12 that finished the moment it started.
inline representation::build make_build(const base::Uuid& id, base::Ptime start,
                                        vardek::execution_result result = vardek::Exited{0}) {
  representation::build b{};
  b.uuid = id;
  b.start = start;
  b.finish = start;
  b.result = std::move(result);
  b.platform = "debian-12";
  return b;
}

inline const representation::file binary{"bin/hello world.hvt", std::string(32, '\xab'), 1'234'567};
inline const std::string ab_hex = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "ab";
  return s;
}();

// Two successful builds of different jobs and platforms, compared left to right.
namespace comparison {

inline const base::Uuid L = *base::parse_uuid("3F2A6C1E-8B0D-4E5F-9A7B-1C2D3E4F5A6B");
inline const base::Uuid R = *base::parse_uuid("00000000-0000-4000-8000-00000000000a");
inline const std::string l = "3f2a6c1e-8b0d-4e5f-9a7b-1c2d3e4f5a6b";
inline const std::string r = "00000000-0000-4000-8000-00000000000a";

inline representation::build side(const base::Uuid& uuid, base::Ptime start, base::Ptime finish,
                                  std::string platform) {
  representation::build b = make_build(uuid, start);
  b.finish = finish;
  b.console = "console.txt";
  b.script = "script.txt";
  b.platform = std::move(platform);
  return b;
}

inline const representation::build left = side(L, *base::of_date_time({2024, 5, 1, 10, 0, 0}, 500'000'000'000),
                                               *base::of_date_time({2024, 5, 1, 10, 5, 7}), "debian-12");
inline const representation::build right = side(R, *base::of_date_time({2024, 6, 2, 8, 9, 10}),
                                                *base::of_date_time({2024, 6, 2, 9, 0, 0}, 1), "freebsd-14");

inline opamdiff::Comparison no_opam_changes() {
  opamdiff::Comparison c;
  c.duniverse = opamdiff::DuniverseDiff{};
  return c;
}

// A difference in every section the page can show.
struct Differences {
  model::KeyValueDiff env, pkgs;
  opamdiff::Comparison opam;
};
inline Differences every_difference() {
  const model::KeyValueDiff kv{{{"k", "v"}}, {{"k", "v"}}, {{"k", "v", "w"}}};
  opamdiff::Comparison c;
  c.opam_diffs = {{{"a", "1"}, false, "d"}};
  c.version_diffs = {{"a", "1", "2"}};
  c.only_left = {{"a", "1"}};
  c.only_right = {{"a", "1"}};
  c.duniverse = opamdiff::DuniverseDiff{{{"d", "u"}}, {{"d", "u"}}, {{"d", "u", "v", {}}}};
  return {kv, kv, c};
}

}  // namespace comparison

}  // namespace page_inputs
