/*
 * Reads the fields of a parsed opam file. Lookups scan items in order and return the first match;
 * the extension readers instead let the last match win. Typed readers such as name, version,
 * url_of and depends go through field and string_field and return nullopt when the value has the
 * wrong shape. descriptions merges synopsis, description and the legacy descr. list_depth and
 * with_depth give a value its left-out outer brackets for normalisation.
 */
#include "platform/opam/fields.hpp"

#include "platform/opam/version.hpp"

namespace opam {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The list elements of a field that may drop its brackets around one element.
const Values* elements(const Value& v, Value& storage) {
  // A non-list is wrapped into a one-element list held in the caller's `storage`, so "x" reads as
  // ["x"]. The pointer is valid only while `storage` lives.
  if (const auto* l = as<List>(v)) return &l->items;
  storage = Value{List{{v}}};
  return &as<List>(storage)->items;
}

// A single non-string element makes the whole result nullopt.
std::optional<std::vector<std::string>> strings(const Value& v) {
  Value storage;
  std::vector<std::string> out;
  for (const auto& e : *elements(v, storage)) {
    const auto* s = as<String>(e);
    if (!s) return std::nullopt;
    out.push_back(s->value);
  }
  return out;
}

// Synopsis and body, applied in opam's field order, `descr` last.
struct Descriptions {
  std::optional<std::string> synopsis;
  std::optional<std::string> body;
};

Descriptions descriptions(const File& file) {
  Descriptions out;
  auto synopsis = string_field(file.items, "synopsis");
  auto body = string_field(file.items, "description");
  auto descr = string_field(file.items, "descr");
  // When none of the three fields is present, both parts stay absent. Otherwise the synopsis is at
  // least "".
  if (!synopsis && !body && !descr) return out;
  out.synopsis = synopsis ? trim(*synopsis) : "";
  out.body = body ? trim(*body) : "";
  // descr overrides both other fields even when they are present. "Short\n\nMore" gives synopsis
  // "Short" and body "More", since trimming removes the blank line. With no LF, substr(0, npos)
  // takes the whole text as synopsis.
  if (descr) {
    std::string text = trim(*descr);
    auto lf = text.find('\n');
    out.synopsis = trim(std::string_view(text).substr(0, lf));
    out.body = lf == std::string::npos ? "" : trim(std::string_view(text).substr(lf + 1));
  }
  if (out.body->empty()) out.body.reset();
  return out;
}

}  // namespace

// Only these five characters count as blanks; a vertical tab, for example, is kept.
std::string trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

const Value* field(const Items& items, std::string_view name) {
  for (const auto& item : items) {
    if (const auto* v = as_variable(item); v && v->name == name) return &v->value;
  }
  return nullptr;
}

const Value* field(const File& file, std::string_view name) { return field(file.items, name); }

const Section* section(const Items& items, std::string_view kind,
                       std::optional<std::string_view> label) {
  for (const auto& item : items) {
    const auto* s = as_section(item);
    // The label is compared only when one is given; an unlabelled section never matches a given
    // label.
    if (s && s->kind == kind && (!label || s->label == *label)) return s;
  }
  return nullptr;
}

std::optional<std::string> string_field(const Items& items, std::string_view name) {
  const Value* v = field(items, name);
  const auto* s = v ? as<String>(*v) : nullptr;
  if (!s) return std::nullopt;
  return s->value;
}

std::optional<std::string> name(const File& file) {
  auto text = string_field(file.items, "name");
  if (!text) return std::nullopt;
  std::string trimmed = trim(*text);
  if (!is_valid_name(trimmed)) return std::nullopt;
  return trimmed;
}

std::optional<std::string> version(const File& file) {
  auto text = string_field(file.items, "version");
  if (!text) return std::nullopt;
  std::string trimmed = trim(*text);
  if (!is_valid_version(trimmed)) return std::nullopt;
  return trimmed;
}

std::optional<std::string> synopsis(const File& file) { return descriptions(file).synopsis; }
std::optional<std::string> description(const File& file) { return descriptions(file).body; }

bool is_extension(std::string_view field_name) { return field_name.starts_with("x-"); }

// insert_or_assign lets a later duplicate overwrite an earlier one, so the last occurrence wins,
// as in extension().
std::map<std::string, Value> extensions(const File& file) {
  std::map<std::string, Value> out;
  for (const auto& item : file.items) {
    if (const auto* v = as_variable(item); v && is_extension(v->name)) out.insert_or_assign(v->name, v->value);
  }
  return out;
}

const Value* extension(const File& file, std::string_view name) {
  // A name without the `x-` prefix gives nullptr even when such a field exists.
  if (!is_extension(name)) return nullptr;
  const Value* last = nullptr;
  for (const auto& item : file.items) {
    if (const auto* v = as_variable(item); v && v->name == name) last = &v->value;
  }
  return last;
}

std::optional<Url> url_of(const Section& s) {
  auto src = string_field(s.items, "src");
  if (!src) return std::nullopt;
  // subpath is kept only when it is a string.
  Url out{*src, {}, {}, string_field(s.items, "subpath")};
  if (const Value* sums = field(s.items, "checksum")) {
    if (auto texts = strings(*sums)) {
      for (const auto& text : *texts) {
        auto sum = parse_checksum(text);
        // One unparsable checksum empties the whole list. A non-string element, which makes
        // `strings` fail, leaves it empty too.
        if (!sum) {
          out.checksums.clear();
          break;
        }
        out.checksums.push_back(std::move(*sum));
      }
    }
  }
  if (const Value* mirrors = field(s.items, "mirrors")) {
    // A non-string element leaves mirrors empty.
    out.mirrors = strings(*mirrors).value_or(std::vector<std::string>{});
  }
  return out;
}

std::optional<Url> url(const File& file) {
  const Section* s = section(file.items, "url");
  return s ? url_of(*s) : std::nullopt;
}

std::optional<Formula> depends(const File& file) {
  const Value* v = field(file, "depends");
  return v ? parse_formula(*v, Logop::And) : std::nullopt;
}

bool depends_on(const File& file, std::string_view package_name) {
  auto formula = depends(file);
  if (!formula) return false;
  // package_names visits every atom, Or branches and blocks included, so `"a" | "b"` depends on
  // both a and b.
  for (const auto& n : package_names(*formula)) {
    if (n == package_name) return true;
  }
  return false;
}

int list_depth(const Value& value) {
  // Only the first element is followed: [["a"] "b"] has depth 2, [] has 1 and "a" has 0.
  if (const auto* l = as<List>(value)) return 1 + (l->items.empty() ? 0 : list_depth(l->items.front()));
  if (const auto* o = as<Option>(value)) return list_depth(*o->value);
  return 0;
}

Value with_depth(Value value, int depth) {
  // Never unwraps; a value already at or beyond `depth` comes back unchanged. At depth 2, "a"
  // becomes [["a"]].
  for (int d = list_depth(value); d < depth; ++d) value = Value{List{{std::move(value)}}};
  return value;
}

}  // namespace opam
