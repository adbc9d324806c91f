#pragma once
// Names for the cases of parameterised tests, made from what each case holds,
// so that listings and failures say which case it is and the names stay the
// same from run to run. The fourth argument of INSTANTIATE_TEST_SUITE_P:
//
//   INSTANTIATE_TEST_SUITE_P(All, Parse, testing::Values(...),
//                            test_support::param_names([](const Case& c) { return c.name; }));
//
// GoogleTest allows only letters, digits and '_' in a case's name and stops
// at registration when two cases of one instantiation share a name.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace test_support {

// The longest name part name_part gives by default.
inline constexpr std::size_t kNamePartSize = 64;

// A text as a part of a test name: ASCII letters and digits are kept, every
// run of other bytes becomes one '_', none at either end, and at most
// max_size characters remain. A text without letters or digits gives "empty".
inline std::string name_part(std::string_view text, std::size_t max_size = kNamePartSize) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) {
      if (out.size() + 1 >= max_size) break;
      out += '_';
    }
    gap = false;
    if (out.size() >= max_size) break;
    out += c;
  }
  return out.empty() ? std::string("empty") : out;
}

// Names each case name_part(describe(param)). For descriptions that differ by
// design, such as a case's own name or a single distinct value.
template <class Describe>
auto param_names(Describe describe) {
  return [describe = std::move(describe)]<class T>(const testing::TestParamInfo<T>& info) {
    return name_part(describe(info.param));
  };
}

// Names each case name_part(describe(param)) + "_<index>", the case's position
// in its table. For cases described by their input, whose texts may coincide
// once only letters and digits are left.
template <class Describe>
auto indexed_param_names(Describe describe) {
  return [describe = std::move(describe)]<class T>(const testing::TestParamInfo<T>& info) {
    return name_part(describe(info.param)) + "_" + std::to_string(info.index);
  };
}

}  // namespace test_support
