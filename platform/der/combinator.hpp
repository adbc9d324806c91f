#pragma once
// Schemas built from codecs. A codec is a small value with
//   value_type                      what decoding yields
//   matches(identifier)             whether an element is one of its own
//                                   (how CHOICE and OPTIONAL pick)
//   decode(Reader&)                 reads exactly one element
//   size(v), write(Writer&, v)      encodes v: a value_type, or any value
//                                   it converts from (string codecs take
//                                   std::string_view)
// Encoding computes every length before writing, so contents are copied
// once, straight into the output.
#include <concepts>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/der/primitive.hpp"
#include "platform/der/wire.hpp"
#include "platform/base/try.hpp"

namespace der {

template <class C>
concept Codec = requires(const C& c, Reader& r, std::uint8_t identifier) {
  typename C::value_type;
  { c.matches(identifier) } -> std::same_as<bool>;
  { c.decode(r) } -> std::same_as<Result<typename C::value_type>>;
};

namespace detail {
// The value a conversion yields, whether or not it can fail.
template <class T>
struct converted {
  using type = T;
};
template <class T>
struct converted<Result<T>> {
  using type = T;
};

// Reads one constructed element and returns a reader over its content.
inline Result<Reader> open(Reader& r, std::uint8_t identifier) {
  auto e = r.read(identifier);
  if (!e) return std::unexpected(std::move(e.error()));
  return r.enter(*e);
}

inline Error leftover(const Reader& inner, std::string_view where) {
  return inner.error(inner.offset(), fmt::format("unexpected {} {}", tag_name(*inner.peek()), where));
}
}  // namespace detail

// [n] EXPLICIT: a constructed context-specific element holding exactly one
// element of the inner codec.
template <Codec C>
struct Explicit {
  using value_type = typename C::value_type;
  unsigned number;
  C inner;
  std::string_view label;

  bool matches(std::uint8_t identifier) const { return same_tag(identifier, id::context(number)); }
  Result<value_type> decode(Reader& r) const {
    auto at = r.scope(label);
    auto content = VK_TRY(detail::open(r, id::context(number)));
    auto v = inner.decode(content);
    if (v && !content.at_end())
      return std::unexpected(detail::leftover(content, fmt::format("after the value of [{}]", number)));
    return v;
  }
  template <class V>
  std::size_t size(const V& v) const {
    const std::size_t n = inner.size(v);
    return header_size(n) + n;
  }
  template <class V>
  void write(Writer& w, const V& v) const {
    w.header(id::context(number), inner.size(v));
    inner.write(w, v);
  }
};

template <Codec C>
Explicit<C> explicit_tag(unsigned number, C inner, std::string_view label = {}) {
  return {number, std::move(inner), label};
}

// One component of a SEQUENCE decoded into a record R: `get` reads the value
// to encode from the record, `set` stores a decoded value. An OPTIONAL
// component's get yields something testable and dereferenceable, and its set
// takes a std::optional (std::nullopt when absent).
template <class R, Codec C, class Get, class Set, bool Optional>
struct Field {
  static constexpr bool optional = Optional;
  C codec;
  Get get;
  Set set;
};

template <class R, Codec C, class Get, class Set>
Field<R, C, Get, Set, false> field(C codec, Get get, Set set) {
  return {std::move(codec), std::move(get), std::move(set)};
}

template <class R, Codec C, class Get, class Set>
Field<R, C, Get, Set, true> optional_field(C codec, Get get, Set set) {
  return {std::move(codec), std::move(get), std::move(set)};
}

template <class R, class M, Codec C>
auto field(M R::*member, C codec) {
  return field<R>(
      std::move(codec), [member](const R& r) -> const M& { return r.*member; },
      [member](R& r, typename C::value_type&& v) { r.*member = std::move(v); });
}

template <class R, class M, Codec C>
auto optional_field(std::optional<M> R::*member, C codec) {
  return optional_field<R>(
      std::move(codec), [member](const R& r) -> const std::optional<M>& { return r.*member; },
      [member](R& r, std::optional<typename C::value_type>&& v) { r.*member = std::move(v); });
}

// SEQUENCE of components in order. An OPTIONAL component takes the next
// element only when that element is one of its codec's; an element left
// after the last component is an error.
template <class R, class... Fields>
struct Sequence {
  using value_type = R;
  std::string_view label;
  std::tuple<Fields...> fields;

  bool matches(std::uint8_t identifier) const { return same_tag(identifier, id::sequence); }

  Result<R> decode(Reader& r) const {
    auto at = r.scope(label);
    auto content = VK_TRY(detail::open(r, id::sequence));
    R value{};
    std::optional<Error> error;
    const auto component = [&](const auto& f) {
      using T = typename std::remove_cvref_t<decltype(f.codec)>::value_type;
      if constexpr (std::remove_cvref_t<decltype(f)>::optional) {
        const auto next = content.peek();
        if (!next || !f.codec.matches(*next)) {
          f.set(value, std::optional<T>{});
          return true;
        }
      }
      auto v = f.codec.decode(content);
      if (!v) {
        error = std::move(v.error());
        return false;
      }
      if constexpr (std::remove_cvref_t<decltype(f)>::optional)
        f.set(value, std::optional<T>(std::move(*v)));
      else
        f.set(value, std::move(*v));
      return true;
    };
    std::apply([&](const auto&... f) { (component(f) && ...); }, fields);
    if (error) return std::unexpected(std::move(*error));
    if (!content.at_end()) return std::unexpected(detail::leftover(content, "after the last component"));
    return value;
  }

  std::size_t size(const R& v) const {
    const std::size_t n = content_size(v);
    return header_size(n) + n;
  }

  void write(Writer& w, const R& v) const {
    w.header(id::sequence, content_size(v));
    std::apply([&](const auto&... f) { (write_component(w, f, v), ...); }, fields);
  }

 private:
  template <class F>
  static std::size_t component_size(const F& f, const R& v) {
    if constexpr (F::optional) {
      const auto& o = f.get(v);
      return o ? f.codec.size(*o) : 0;
    } else {
      return f.codec.size(f.get(v));
    }
  }
  template <class F>
  static void write_component(Writer& w, const F& f, const R& v) {
    if constexpr (F::optional) {
      const auto& o = f.get(v);
      if (o) f.codec.write(w, *o);
    } else {
      f.codec.write(w, f.get(v));
    }
  }
  std::size_t content_size(const R& v) const {
    return std::apply([&](const auto&... f) { return (component_size(f, v) + ... + std::size_t{0}); }, fields);
  }
};

template <class R, class... Fields>
Sequence<R, Fields...> sequence(std::string_view label, Fields... fields) {
  return {label, std::tuple<Fields...>(std::move(fields)...)};
}

// SEQUENCE OF: zero or more elements, order kept. Encodes any range whose
// elements the element codec takes.
template <Codec C>
struct SequenceOf {
  using value_type = std::vector<typename C::value_type>;
  std::string_view label;
  C element;

  bool matches(std::uint8_t identifier) const { return same_tag(identifier, id::sequence); }

  Result<value_type> decode(Reader& r) const {
    auto at = r.scope(label);
    auto content = VK_TRY(detail::open(r, id::sequence));
    value_type values;
    for (std::size_t i = 0; !content.at_end(); ++i) {
      auto index = content.scope_index(i);
      values.push_back(VK_TRY(element.decode(content)));
    }
    return values;
  }

  template <class Range>
  std::size_t size(const Range& xs) const {
    const std::size_t n = content_size(xs);
    return header_size(n) + n;
  }

  template <class Range>
  void write(Writer& w, const Range& xs) const {
    w.header(id::sequence, content_size(xs));
    for (const auto& x : xs) element.write(w, x);
  }

 private:
  template <class Range>
  std::size_t content_size(const Range& xs) const {
    std::size_t n = 0;
    for (const auto& x : xs) n += element.size(x);
    return n;
  }
};

template <Codec C>
SequenceOf<C> sequence_of(std::string_view label, C element) {
  return {label, std::move(element)};
}

// CHOICE: the first alternative whose codec matches the element present.
// Decodes to a std::variant with one alternative per codec, in order.
template <Codec... Cs>
struct Choice {
  using value_type = std::variant<typename Cs::value_type...>;
  std::string_view label;
  std::tuple<Cs...> alternatives;

  bool matches(std::uint8_t identifier) const {
    return std::apply([&](const auto&... c) { return (c.matches(identifier) || ...); }, alternatives);
  }

  Result<value_type> decode(Reader& r) const {
    auto at = r.scope(label);
    const auto next = r.peek();
    if (!next) return std::unexpected(r.error(r.offset(), "expected a CHOICE, found end of input"));
    return decode_from<0>(r, *next);
  }

  std::size_t size(const value_type& v) const { return size_from<0>(v); }
  void write(Writer& w, const value_type& v) const { write_from<0>(w, v); }

 private:
  template <std::size_t I>
  Result<value_type> decode_from(Reader& r, std::uint8_t identifier) const {
    if constexpr (I == sizeof...(Cs)) {
      return std::unexpected(r.error(r.offset(), "no alternative of the CHOICE matches " + tag_name(identifier)));
    } else {
      const auto& c = std::get<I>(alternatives);
      if (!c.matches(identifier)) return decode_from<I + 1>(r, identifier);
      auto v = c.decode(r);
      if (!v) return std::unexpected(std::move(v.error()));
      return value_type(std::in_place_index<I>, std::move(*v));
    }
  }
  template <std::size_t I>
  std::size_t size_from(const value_type& v) const {
    if constexpr (I == sizeof...(Cs)) {
      throw std::invalid_argument("CHOICE value without an alternative");
    } else {
      if (v.index() != I) return size_from<I + 1>(v);
      return std::get<I>(alternatives).size(std::get<I>(v));
    }
  }
  template <std::size_t I>
  void write_from(Writer& w, const value_type& v) const {
    if constexpr (I == sizeof...(Cs)) {
      throw std::invalid_argument("CHOICE value without an alternative");
    } else {
      if (v.index() != I) return write_from<I + 1>(w, v);
      std::get<I>(alternatives).write(w, std::get<I>(v));
    }
  }
};

template <Codec... Cs>
Choice<Cs...> choice(std::string_view label, Cs... alternatives) {
  return {label, std::tuple<Cs...>(std::move(alternatives)...)};
}

// Converts the inner codec's values: `to` maps a decoded value to a T or to a
// Result<T> (its error text is passed on unchanged), `from` maps a T to a
// value the inner codec writes.
template <Codec C, class To, class From>
struct Map {
  using value_type =
      typename detail::converted<std::invoke_result_t<const To&, typename C::value_type&&>>::type;
  C inner;
  To to;
  From from;

  bool matches(std::uint8_t identifier) const { return inner.matches(identifier); }
  Result<value_type> decode(Reader& r) const {
    auto v = inner.decode(r);
    if (!v) return std::unexpected(std::move(v.error()));
    return to(std::move(*v));
  }
  std::size_t size(const value_type& v) const { return inner.size(from(v)); }
  void write(Writer& w, const value_type& v) const { inner.write(w, from(v)); }
};

template <Codec C, class To, class From>
Map<C, To, From> map(C inner, To to, From from) {
  return {std::move(inner), std::move(to), std::move(from)};
}

// Decodes exactly one element from `bytes`; anything after it fails with
// "trailing bytes".
template <Codec C>
Result<typename C::value_type> decode_strict(const C& codec, std::string_view bytes,
                                             std::size_t max_depth = Reader::default_max_depth) {
  Reader r(bytes, max_depth);
  auto v = codec.decode(r);
  if (v && !r.at_end()) return std::unexpected(Error("trailing bytes"));
  return v;
}

template <Codec C, class V>
std::string encode(const C& codec, const V& v) {
  std::string out;
  out.reserve(codec.size(v));
  Writer w(out);
  codec.write(w, v);
  return out;
}

}  // namespace der
