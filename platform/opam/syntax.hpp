#pragma once
// The value tree of the opam file format: what the parser produces and the
// printer writes. Positions and comments are not kept, so two trees compare
// equal exactly when they say the same thing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace opam {

// A heap cell with value semantics, for the recursive parts of the tree.
// Only a moved-from Box is empty; it may still be copied, compared or
// assigned to, but not dereferenced.
template <class T>
class Box {
 public:
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : p_(clone(other)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = clone(other);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  friend bool operator==(const Box& a, const Box& b) {
    return a.p_ && b.p_ ? *a.p_ == *b.p_ : a.p_ == b.p_;
  }

 private:
  static std::unique_ptr<T> clone(const Box& b) { return b.p_ ? std::make_unique<T>(*b.p_) : nullptr; }
  std::unique_ptr<T> p_;
};

enum class Relop { Eq, Neq, Lt, Leq, Gt, Geq };  // `~` reads as Geq
enum class Logop { And, Or };
enum class Pfxop { Not, Defined };               // `!` and `?`
enum class Envop { PlusEq, EqPlus, EqPlusEq, ColonEq, EqColon };  // += =+ =+= := =:

struct Value;
using Values = std::vector<Value>;

struct Bool { bool value; friend bool operator==(const Bool&, const Bool&) = default; };
struct Int { std::int64_t value; friend bool operator==(const Int&, const Int&) = default; };
// The unescaped contents; how the text was quoted is not kept.
struct String { std::string value; friend bool operator==(const String&, const String&) = default; };
struct Ident { std::string name; friend bool operator==(const Ident&, const Ident&) = default; };
struct List { Values items; friend bool operator==(const List&, const List&) = default; };
struct Group { Values items; friend bool operator==(const Group&, const Group&) = default; };
// `value { args }`
struct Option {
  Box<Value> value;
  Values args;
  friend bool operator==(const Option&, const Option&) = default;
};
// The operands of relations and env bindings are atoms (Bool, Int, String,
// Ident); the syntax has no way to write anything else there.
struct Relation {
  Relop op;
  Box<Value> lhs;
  Box<Value> rhs;
  friend bool operator==(const Relation&, const Relation&) = default;
};
struct PrefixRelation {  // `>= "1.0"`
  Relop op;
  Box<Value> operand;
  friend bool operator==(const PrefixRelation&, const PrefixRelation&) = default;
};
struct Logical {
  Logop op;
  Box<Value> lhs;
  Box<Value> rhs;
  friend bool operator==(const Logical&, const Logical&) = default;
};
struct Prefix {
  Pfxop op;
  Box<Value> operand;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};
struct EnvBinding {  // `PATH += "dir"`
  Box<Value> lhs;
  Envop op;
  Box<Value> rhs;
  friend bool operator==(const EnvBinding&, const EnvBinding&) = default;
};

struct Value {
  std::variant<Bool, Int, String, Ident, List, Group, Option, Relation, PrefixRelation,
               Logical, Prefix, EnvBinding>
      node;
  friend bool operator==(const Value&, const Value&) = default;
};

struct Item;
using Items = std::vector<Item>;

struct Variable {  // `name: value`
  std::string name;
  Value value;
  friend bool operator==(const Variable&, const Variable&) = default;
};
struct Section {  // `kind "label" { items }`, the label being optional
  std::string kind;
  std::optional<std::string> label;
  Items items;
  friend bool operator==(const Section&, const Section&) = default;
};
struct Item {
  std::variant<Variable, Section> node;
  friend bool operator==(const Item&, const Item&) = default;
};
struct File {
  Items items;
  friend bool operator==(const File&, const File&) = default;
};

// Accessors that spare callers a std::get_if on the variant.
template <class T>
const T* as(const Value& v) { return std::get_if<T>(&v.node); }
const Variable* as_variable(const Item& item);
const Section* as_section(const Item& item);
bool is_atom(const Value& v);  // Bool, Int, String or Ident

std::string_view op_text(Relop op);
std::string_view op_text(Logop op);
std::string_view op_text(Pfxop op);
std::string_view op_text(Envop op);

// The (major, minor) that an `opam-version` value announces: the text up to
// its second dot or, with at most one dot, its leading run of digits and dots.
// Nothing when that is not a number with an optional `.number`.
std::optional<std::pair<int, int>> format_version(std::string_view opam_version);

}  // namespace opam
