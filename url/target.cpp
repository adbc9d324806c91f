/*
 * Gives each request target one canonical text for route matching. prepare splits at the first
 * "?", parse_query cuts the query at "&" and decodes each pair, the pairs are stably sorted by
 * key, and serialise_query encodes them again. Handlers then read the decoded pairs through
 * Query::values and Query::find.
 */
#include "url/target.hpp"

#include <algorithm>

#include "url/pct.hpp"

namespace url {

std::vector<std::string> Query::values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& p : params)
    if (p.key == key) out.push_back(p.value);
  return out;
}

const Param* Query::find(std::string_view key) const {
  auto it = std::ranges::find(params, key, &Param::key);
  return it == params.end() ? nullptr : &*it;
}

Query parse_query(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    const auto part = raw.substr(0, amp);
    // Without another "&" the view empties and this part is the last; empty parts from "&&", or
    // from a leading or trailing "&", are skipped below.
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos)
      q.params.push_back({pct::decode(part, true), ""});
    else
      q.params.push_back({pct::decode(part.substr(0, eq), true), pct::decode(part.substr(eq + 1), true)});
  }
  return q;
}

std::string serialise_query(const Query& query) {
  std::string out;
  for (const auto& p : query.params) {
    if (!out.empty()) out += '&';
    out += pct::encode(p.key, pct::query_key_chars);
    out += '=';
    out += pct::encode(p.value, pct::query_value_chars);
  }
  return out;
}

Target prepare(std::string_view target) {
  const auto qm = target.find('?');
  if (qm == std::string_view::npos) return {std::string(target), std::string(target), std::nullopt};
  Query q = parse_query(target.substr(qm + 1));
  std::ranges::stable_sort(q.params, {}, &Param::key);
  std::string path(target.substr(0, qm));
  // The text is rebuilt from the decoded pairs, so a key without "=" comes back with one: "/p?x"
  // gives "/p?x=", and "/p?" gives "/p?".
  std::string text = path + "?" + serialise_query(q);
  return {std::move(text), std::move(path), std::move(q)};
}

}  // namespace url
