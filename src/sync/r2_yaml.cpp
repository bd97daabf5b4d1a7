/*
 * Reads and writes the YAML mod list of a profile code with libyaml. Reading takes two passes:
 * `build_tree` turns the parser's events into a flat tree of nodes, then `Reader` walks that tree
 * into an `R2Export`, refusing wrong types, duplicate fields and missing ones with a path and a
 * position. Aliases share nodes instead of copying them, so the reader counts its visits and
 * copied bytes to keep a small document from expanding into a huge record. Writing sends events
 * through `Emitter`, which remembers the first failure until `finish`. Both directions use the
 * same scalar rules: the reader to check types, the writer to decide what needs quotes.
 */
#include "sync/r2_yaml.hpp"

#include <yaml.h>

#include <charconv>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/text.hpp"

namespace tovik {
namespace {

// ---- How the YAML core schema resolves a plain scalar ----

enum class Plain { Null, Bool, Int, Float, Str };

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <class Pred>
bool all_digits(std::string_view s, Pred pred) {
  // An empty run is not a number, which is what refuses a bare "0x" or a lone "-".
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool is_core_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

bool is_core_bool(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// A sign goes with decimals only: "-12" is an integer, but "-0x1F" loses its sign and then fails
// at the "x". Leading zeros stay decimal, so "017" is seventeen while "0o17" is fifteen.
bool is_core_int(std::string_view s) {
  if (s.starts_with("0o")) return all_digits(s.substr(2), is_oct);
  if (s.starts_with("0x")) return all_digits(s.substr(2), is_hex);
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return all_digits(s, is_dec);
}

// Takes digits on at least one side of the point, with an optional exponent: "1.", ".5" and "1e3"
// pass, "." and "1e" do not. The infinities may carry a sign, the NaN forms may not.
bool is_core_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  size_t i = 0, whole = 0, fraction = 0;
  while (i < s.size() && is_dec(s[i])) ++i, ++whole;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_dec(s[i])) ++i, ++fraction;
  }
  if (whole == 0 && fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  // Anything left over makes it a string: "1.2.3" stops at its second point.
  return i == s.size();
}

// Integers are asked for before floats because the float test accepts plain digits too: "12"
// passes both and has to come out as Int.
Plain resolve(std::string_view s) {
  if (is_core_null(s)) return Plain::Null;
  if (is_core_bool(s)) return Plain::Bool;
  if (is_core_int(s)) return Plain::Int;
  if (is_core_float(s)) return Plain::Float;
  return Plain::Str;
}

enum class U32 { Ok, NotInteger, Negative, TooLarge };

// A core-schema integer as u32: decimal with an optional sign, "0o" octal or "0x" hex.
U32 parse_u32(std::string_view s, uint32_t& value) {
  // Also rules out the empty text, so reading `s[0]` below is valid.
  if (!is_core_int(s)) return U32::NotInteger;
  int base = 10;
  if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s[0] == '-') {
    // Every minus sign counts as negative, "-0" included.
    return U32::Negative;
  } else if (s[0] == '+') {
    // `std::from_chars` does not accept a leading plus.
    s.remove_prefix(1);
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  // 4294967295 is the largest value that fits; 4294967296 ends here.
  if (ec == std::errc::result_out_of_range) return U32::TooLarge;
  if (ec != std::errc() || end != s.data() + s.size()) return U32::NotInteger;
  return U32::Ok;
}

// ---- The document as a tree of nodes; an alias shares the node it names ----

enum class Kind : uint8_t { Scalar, Sequence, Mapping };

// Places are kept as offsets, not pointers, because the tree's vectors and text still grow while
// nodes are added.
struct Node {
  Kind kind = Kind::Scalar;
  bool plain = false;  // a scalar in plain style
  uint32_t line = 0;   // 1-based
  uint32_t column = 0;
  size_t first = 0;  // scalar: offset in `text`; collection: offset in `kids`
  size_t count = 0;  // scalar: bytes; collection: children (a mapping's keys and values alternate)
};

// `kids` holds node ids, each collection's children in one unbroken run. An alias repeats the id
// of the node it names, so one node can have several parents; it is never its own descendant.
struct Tree {
  std::vector<Node> nodes;
  std::vector<uint32_t> kids;
  std::string text;
  uint32_t root = 0;

  [[nodiscard]] std::string_view scalar(const Node& n) const { return std::string_view(text).substr(n.first, n.count); }
};

std::string place(uint64_t line, uint64_t column) {
  return fill(" at line {} column {}", {std::to_string(line), std::to_string(column)});
}

// libyaml counts lines and columns from 0, messages from 1.
std::string place(const yaml_mark_t& m) { return place(m.line + 1, m.column + 1); }

std::string parser_problem(const yaml_parser_t& p) {
  if (p.error == YAML_MEMORY_ERROR) return "out of memory";
  std::string out = p.problem ? p.problem : "invalid YAML";
  // A reader error concerns raw bytes, before lines are counted, so libyaml gives it a byte offset
  // instead of a mark.
  if (p.error == YAML_READER_ERROR) return out + fill(" at byte {}", {std::to_string(p.problem_offset)});
  out += place(p.problem_mark);
  if (p.context) out += fill(", {}", {p.context}) + place(p.context_mark);
  return out;
}

// An event owns the strings libyaml allocated for it. One lives per turn of the parsing loop and
// is freed on every way out, early returns included.
struct Event {
  yaml_event_t ev{};
  ~Event() { yaml_event_delete(&ev); }
};

struct Parser {
  yaml_parser_t p{};
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

// Works through the events in a loop with its own stack of open collections, so nesting in the
// text does not consume call stack. The parser reads straight from `text`, which must stay alive
// until the function returns.
std::expected<Tree, std::string> build_tree(std::string_view text) {
  Parser parser;
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_parser_set_encoding(&parser.p, YAML_UTF8_ENCODING);

  // A collection still being read. Its children wait here because inner collections finish first
  // and append theirs to `tree.kids`; writing directly would mix the runs.
  struct Open {
    uint32_t node;
    std::vector<uint32_t> kids;
    std::string anchor;
  };
  Tree tree;
  std::vector<Open> stack;
  std::unordered_map<std::string, uint32_t> anchors;
  int documents = 0;

  auto add_node = [&](Kind kind, const yaml_mark_t& at) -> std::optional<uint32_t> {
    // Ids are 32-bit, so the node count must stay within that range.
    if (tree.nodes.size() >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
    Node n;
    n.kind = kind;
    n.line = static_cast<uint32_t>(std::min<size_t>(at.line + 1, std::numeric_limits<uint32_t>::max()));
    n.column = static_cast<uint32_t>(std::min<size_t>(at.column + 1, std::numeric_limits<uint32_t>::max()));
    tree.nodes.push_back(n);
    return static_cast<uint32_t>(tree.nodes.size() - 1);
  };
  auto attach = [&](uint32_t id) {
    // With nothing open, the finished node is the document's root.
    if (stack.empty()) {
      tree.root = id;
    } else {
      stack.back().kids.push_back(id);
    }
  };
  // Anchors count from the end of their node, so an alias can never reach into itself.
  auto name_anchor = [&](const yaml_char_t* anchor, uint32_t id) {
    // A name used again replaces the earlier one, so an alias means the latest node that carried
    // it.
    if (anchor) anchors[reinterpret_cast<const char*>(anchor)] = id;
  };

  while (true) {
    Event e;
    if (!yaml_parser_parse(&parser.p, &e.ev)) return std::unexpected(parser_problem(parser.p));
    const yaml_mark_t& at = e.ev.start_mark;
    switch (e.ev.type) {
      case YAML_STREAM_END_EVENT:
        // An empty text, or one with comments only, gives a stream without a document.
        if (documents == 0) return std::unexpected(std::string("the text holds no YAML document"));
        return tree;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) return std::unexpected("the text holds more than one YAML document" + place(at));
        break;
      case YAML_ALIAS_EVENT: {
        auto it = anchors.find(reinterpret_cast<const char*>(e.ev.data.alias.anchor));
        if (it == anchors.end()) {
          return std::unexpected(say("unknown anchor `{}`", {reinterpret_cast<const char*>(e.ev.data.alias.anchor)}) +
                                 place(at));
        }
        // Only the id is attached, so an alias costs one number however large the node it names.
        attach(it->second);
        break;
      }
      case YAML_SCALAR_EVENT: {
        auto id = add_node(Kind::Scalar, at);
        if (!id) return std::unexpected(std::string("the document is too large"));
        Node& n = tree.nodes[*id];
        n.plain = e.ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        n.first = tree.text.size();
        n.count = e.ev.data.scalar.length;
        tree.text.append(reinterpret_cast<const char*>(e.ev.data.scalar.value), e.ev.data.scalar.length);
        name_anchor(e.ev.data.scalar.anchor, *id);
        attach(*id);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // Refused before the push, so at most `kMaxYamlDepth` collections are open at a time.
        if (stack.size() >= kMaxYamlDepth) return std::unexpected("recursion limit exceeded" + place(at));
        const bool seq = e.ev.type == YAML_SEQUENCE_START_EVENT;
        auto id = add_node(seq ? Kind::Sequence : Kind::Mapping, at);
        if (!id) return std::unexpected(std::string("the document is too large"));
        const yaml_char_t* anchor = seq ? e.ev.data.sequence_start.anchor : e.ev.data.mapping_start.anchor;
        stack.push_back({*id, {}, anchor ? reinterpret_cast<const char*>(anchor) : ""});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // libyaml pairs each end with a start, so the stack cannot be empty here.
        Open open = std::move(stack.back());
        stack.pop_back();
        Node& n = tree.nodes[open.node];
        n.first = tree.kids.size();
        n.count = open.kids.size();
        // For `[a, [b, c]]` the ids are 0 for the outer list, 1 for a, 2 for the inner list, 3 for
        // b and 4 for c. The inner list closes first and writes 3, 4 at offset 0; the outer one
        // then writes 1, 2 at offset 2.
        tree.kids.insert(tree.kids.end(), open.kids.begin(), open.kids.end());
        if (!open.anchor.empty()) anchors[open.anchor] = open.node;
        attach(open.node);
        break;
      }
      default:
        break;
    }
  }
}

// ---- Reading the records from the tree ----

// Reading more nodes than the document holds can only come from aliases; beyond this many
// extra visits the document is refused.
constexpr size_t kRepeatAllowance = 10'000;
// Likewise for the bytes of texts copied into the record: an alias of one long text would
// otherwise copy it once per visit.
constexpr size_t kRepeatTextAllowance = 1 << 20;

// Keeps a long scalar from filling an error message.
std::string shorten(std::string_view s) { return clipped(s, 100); }

// Walks the tree by the shape of the record, with one method per type. It keeps a reference to the
// tree, which must outlive it; the record it answers holds copies of the texts. Each object reads
// one export, as the budgets are not reset.
class Reader {
 public:
  explicit Reader(const Tree& tree)
      : t_(tree),
        budget_(tree.nodes.size() + kRepeatAllowance),
        text_budget_(tree.text.size() + kRepeatTextAllowance) {}

  std::expected<R2Export, std::string> read_export() {
    R2Export out;
    bool has_name = false, has_mods = false;
    auto node = visit(t_.root, "");
    if (!node) return std::unexpected(node.error());
    // Keys other than the two named here are passed over without looking at their values. The
    // flags are set per key, not per value, so a second `mods` is a duplicate even when the first
    // was empty.
    auto done = fields(**node, "", "struct R2Export", [&](std::string_view key, const Node& k, uint32_t v) -> Step {
      if (key == "profileName") {
        if (has_name) return dup("", k, key);
        has_name = true;
        auto s = text(v, "profileName");
        if (!s) return std::unexpected(s.error());
        out.profileName = std::move(*s);
      } else if (key == "mods") {
        if (has_mods) return dup("", k, key);
        has_mods = true;
        if (auto m = mods(v, "mods", out.mods); !m) return m;
      }
      return {};
    });
    if (!done) return std::unexpected(done.error());
    if (!has_name) return missing("", **node, "profileName");
    if (!has_mods) return missing("", **node, "mods");
    return out;
  }

 private:
  using Step = std::expected<void, std::string>;
  using Fail = std::unexpected<std::string>;

  Fail error(const std::string& path, const Node& at, const std::string& message) const {
    return Fail((path.empty() ? "" : path + ": ") + message + place(at.line, at.column));
  }
  Fail dup(const std::string& path, const Node& key, std::string_view name) const {
    return error(path, key, fill("duplicate field `{}`", {name}));
  }
  Fail missing(const std::string& path, const Node& record, std::string_view name) const {
    return error(path, record, fill("missing field `{}`", {name}));
  }

  std::string describe(const Node& n) const {
    if (n.kind == Kind::Sequence) return "sequence";
    if (n.kind == Kind::Mapping) return "map";
    std::string_view s = t_.scalar(n);
    // Only plain scalars have a resolved type: a quoted "12" is described as a string, a bare 12
    // as an integer.
    if (n.plain) {
      switch (resolve(s)) {
        case Plain::Null:
          return "unit value";
        case Plain::Bool:
          return fill("boolean `{}`", {s});
        case Plain::Int:
          return fill("integer `{}`", {shorten(s)});
        case Plain::Float:
          return fill("floating point `{}`", {shorten(s)});
        case Plain::Str:
          break;
      }
    }
    return fill("string \"{}\"", {shorten(s)});
  }
  Fail invalid_type(const std::string& path, const Node& n, std::string_view expected) const {
    return error(path, n, fill("invalid type: {}, expected {}", {describe(n), expected}));
  }

  // Every node the reading looks at passes here; only aliases can make the count outgrow
  // the document.
  std::expected<const Node*, std::string> visit(uint32_t id, const std::string& path) {
    const Node& n = t_.nodes[id];
    // A document of 50 nodes may be visited 10,050 times; the next visit fails. Without aliases no
    // node is looked at twice, so ordinary documents stay under the limit whatever their size.
    if (++visits_ > budget_) return error(path, n, "repetition limit exceeded");
    return &n;
  }

  // Means a value that was not written at all. "~" and "null" are nulls too but do not count:
  // `mods: ~` is refused as a unit value, while `mods:` is an empty list.
  static bool is_empty_value(const Node& n) { return n.kind == Kind::Scalar && n.plain && n.count == 0; }

  // Calls `field(key, key node, value id)` for each entry of a record's mapping, in order. An
  // empty value is an empty mapping; values of keys the record skips are never looked at.
  template <class Fn>
  Step fields(const Node& n, const std::string& path, std::string_view what, Fn&& field) {
    // No field is reported, so a caller with required fields goes on to name the first one as
    // missing.
    if (is_empty_value(n)) return {};
    if (n.kind != Kind::Mapping) return invalid_type(path, n, what);
    // Keys stand at even places and their values right behind them, hence the step of two.
    for (size_t i = 0; i + 1 < n.count; i += 2) {
      auto key = visit(t_.kids[n.first + i], path);
      if (!key) return Fail(key.error());
      if ((*key)->kind != Kind::Scalar) return invalid_type(path, **key, "a field name");
      if (auto ok = field(t_.scalar(**key), **key, t_.kids[n.first + i + 1]); !ok) return ok;
    }
    return {};
  }

  // Takes a scalar of any style without resolving it, so `name: 123` gives the text "123" and a
  // missing value gives an empty text.
  std::expected<std::string, std::string> text(uint32_t id, const std::string& path) {
    auto n = visit(id, path);
    if (!n) return Fail(n.error());
    if ((*n)->kind != Kind::Scalar) return invalid_type(path, **n, "a string");
    // Compared before subtracting; the budget is unsigned and would otherwise wrap round to a huge
    // allowance.
    if ((*n)->count > text_budget_) return error(path, **n, "repetition limit exceeded");
    text_budget_ -= (*n)->count;
    return std::string(t_.scalar(**n));
  }

  std::expected<bool, std::string> boolean(uint32_t id, const std::string& path) {
    auto n = visit(id, path);
    if (!n) return Fail(n.error());
    // Quotes make a value text, so "true" in quotes is not accepted as a switch.
    if ((*n)->kind == Kind::Scalar && (*n)->plain) {
      std::string_view s = t_.scalar(**n);
      if (s == "true" || s == "True" || s == "TRUE") return true;
      if (s == "false" || s == "False" || s == "FALSE") return false;
    }
    return invalid_type(path, **n, "a boolean");
  }

  std::expected<uint32_t, std::string> number(uint32_t id, const std::string& path) {
    auto n = visit(id, path);
    if (!n) return Fail(n.error());
    if ((*n)->kind == Kind::Scalar && (*n)->plain) {
      uint32_t value = 0;
      // A number that is too large has the right type and gets a message of its own; a negative
      // one or another scalar falls through to the type error.
      switch (parse_u32(t_.scalar(**n), value)) {
        case U32::Ok:
          return value;
        case U32::TooLarge:
          return error(path, **n, fill("invalid value: integer `{}`, expected u32", {shorten(t_.scalar(**n))}));
        case U32::Negative:
        case U32::NotInteger:
          break;
      }
    }
    return invalid_type(path, **n, "u32");
  }

  Step mods(uint32_t id, const std::string& path, std::vector<R2Mod>& out) {
    auto n = visit(id, path);
    if (!n) return Fail(n.error());
    // An unwritten value is a list without mods, and the field still counts as present.
    if (is_empty_value(**n)) return {};
    if ((*n)->kind != Kind::Sequence) return invalid_type(path, **n, "a sequence");
    out.reserve((*n)->count);
    for (size_t i = 0; i < (*n)->count; ++i) {
      auto m = mod(t_.kids[(*n)->first + i], fill("{}[{}]", {path, std::to_string(i)}));
      if (!m) return Fail(m.error());
      out.push_back(std::move(*m));
    }
    return {};
  }

  // Name and version are required. Without an `enabled` key the entry keeps the value a new
  // `R2Mod` starts with.
  std::expected<R2Mod, std::string> mod(uint32_t id, const std::string& path) {
    R2Mod out;
    bool has_name = false, has_version = false, has_enabled = false;
    auto node = visit(id, path);
    if (!node) return Fail(node.error());
    auto done = fields(**node, path, "struct R2Mod", [&](std::string_view key, const Node& k, uint32_t v) -> Step {
      if (key == "name") {
        if (has_name) return dup(path, k, key);
        has_name = true;
        auto s = text(v, path + ".name");
        if (!s) return Fail(s.error());
        out.name = std::move(*s);
      } else if (key == "version") {
        if (has_version) return dup(path, k, key);
        has_version = true;
        auto ver = version(v, path + ".version");
        if (!ver) return Fail(ver.error());
        out.version = *ver;
      } else if (key == "enabled") {
        if (has_enabled) return dup(path, k, key);
        has_enabled = true;
        auto b = boolean(v, path + ".enabled");
        if (!b) return Fail(b.error());
        out.enabled = *b;
      }
      return {};
    });
    if (!done) return Fail(done.error());
    if (!has_name) return missing(path, **node, "name");
    if (!has_version) return missing(path, **node, "version");
    return out;
  }

  std::expected<R2Version, std::string> version(uint32_t id, const std::string& path) {
    R2Version out;
    bool seen[3] = {false, false, false};
    static constexpr std::string_view kKeys[3] = {"major", "minor", "patch"};
    // Runs parallel to `kKeys`, so one index finds the key, its seen mark and the number to fill.
    uint32_t* slots[3] = {&out.major, &out.minor, &out.patch};
    auto node = visit(id, path);
    if (!node) return Fail(node.error());
    auto done = fields(**node, path, "struct R2Version", [&](std::string_view key, const Node& k, uint32_t v) -> Step {
      for (size_t i = 0; i < 3; ++i) {
        if (key != kKeys[i]) continue;
        if (seen[i]) return dup(path, k, key);
        seen[i] = true;
        auto value = number(v, path + "." + std::string(key));
        if (!value) return Fail(value.error());
        *slots[i] = *value;
      }
      return {};
    });
    if (!done) return Fail(done.error());
    // Of several missing numbers the first in the order major, minor, patch is reported.
    for (size_t i = 0; i < 3; ++i)
      if (!seen[i]) return missing(path, **node, kKeys[i]);
    return out;
  }

  const Tree& t_;
  size_t budget_;
  size_t visits_ = 0;
  size_t text_budget_;  // bytes of text still to be copied
};

// ---- Writing ----

class Emitter {
 public:
  // libyaml is given `this` for its output callback, so the object must stay at its address; that
  // is a further reason why it cannot be copied.
  Emitter() {
    yaml_emitter_initialize(&e_);
    yaml_emitter_set_output(&e_, &Emitter::write, this);
    // Letters outside ASCII are written as they are instead of as escapes.
    yaml_emitter_set_unicode(&e_, 1);
    // A negative width means no limit, so long texts are not folded over several lines.
    yaml_emitter_set_width(&e_, -1);
    yaml_emitter_set_indent(&e_, 2);
    yaml_emitter_set_break(&e_, YAML_LN_BREAK);
  }
  ~Emitter() { yaml_emitter_delete(&e_); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // Each step stops at the first failure; `finish` reports it.
  void stream_start() {
    // The pattern of all steps: once `ok_` is false nothing more is sent, and an event that could
    // not be made is never emitted.
    if (ready()) ok_ = yaml_stream_start_event_initialize(&ev_, YAML_UTF8_ENCODING) && emit();
  }
  void stream_end() {
    if (ready()) ok_ = yaml_stream_end_event_initialize(&ev_) && emit();
  }
  void document_start() {
    // The last argument marks the start as implicit, which leaves out the "---" line.
    if (ready()) ok_ = yaml_document_start_event_initialize(&ev_, nullptr, nullptr, nullptr, 1) && emit();
  }
  void document_end() {
    if (ready()) ok_ = yaml_document_end_event_initialize(&ev_, 1) && emit();
  }
  void mapping_start() {
    if (ready())
      ok_ = yaml_mapping_start_event_initialize(&ev_, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE) && emit();
  }
  void mapping_end() {
    if (ready()) ok_ = yaml_mapping_end_event_initialize(&ev_) && emit();
  }
  // An empty block sequence comes out as "[]" all the same; asking for flow says so.
  void sequence_start(bool empty) {
    if (ready())
      ok_ = yaml_sequence_start_event_initialize(&ev_, nullptr, nullptr, 1,
                                                 empty ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE) &&
            emit();
  }
  void sequence_end() {
    if (ready()) ok_ = yaml_sequence_end_event_initialize(&ev_) && emit();
  }
  // Picks a style that keeps the text a string for any reader of the core schema. A name such as
  // "1.5", "true" or "null" would resolve to another type if bare, so it gets single quotes; a
  // text with line feeds asks for a literal block. For the rest libyaml chooses, and quotes where
  // the syntax needs it.
  void text(std::string_view s) {
    yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
    if (s.find('\n') != std::string_view::npos)
      style = YAML_LITERAL_SCALAR_STYLE;
    else if (resolve(s) != Plain::Str)
      style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
    scalar(s, style);
  }
  // For numbers and switches, which must stay bare to keep their type; a text from outside belongs
  // in `text`.
  void plain(std::string_view s) { scalar(s, YAML_PLAIN_SCALAR_STYLE); }

  // Call it once, after `stream_end`: libyaml buffers its output, and the text is moved out of the
  // object.
  Result<std::string> finish() {
    if (ok_) return std::move(out_);
    // The emitter records a problem only for its own failures. An event that could not be built,
    // as with invalid UTF-8, leaves none, hence the general message below.
    if (e_.problem) return fail(AppError::msg(std::string(e_.problem)));
    return fail(AppError::msg(std::string("the YAML writer could not take a text (not UTF-8 or out of memory)")));
  }

 private:
  bool ready() const { return ok_; }
  bool emit() { return yaml_emitter_emit(&e_, &ev_) != 0; }  // takes the event, also on failure
  void scalar(std::string_view s, yaml_scalar_style_t style) {
    if (!ready()) return;
    // libyaml takes the length as an int; a longer text would be cut or turn negative in the cast.
    if (s.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
      ok_ = false;
      return;
    }
    // libyaml's parameter is not const, but it copies the bytes into the event and does not write
    // to them.
    auto* value = const_cast<yaml_char_t*>(reinterpret_cast<const yaml_char_t*>(s.data()));
    ok_ =
        yaml_scalar_event_initialize(&ev_, nullptr, nullptr, value, static_cast<int>(s.size()), 1, 1, style) && emit();
  }
  // Called by libyaml whenever its buffer is flushed; returning 1 reports success.
  static int write(void* self, unsigned char* buffer, size_t size) {
    static_cast<Emitter*>(self)->out_.append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  yaml_emitter_t e_{};
  yaml_event_t ev_{};
  std::string out_;
  bool ok_ = true;
};

}  // namespace

std::expected<R2Export, std::string> read_r2_export(std::string_view text) {
  // The parser is told the encoding, so it would not skip a byte-order mark itself.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto tree = build_tree(text);
  if (!tree) return std::unexpected(tree.error());
  return Reader(*tree).read_export();
}

// Sends the events in document order, each start matched by its end. No step is checked on the
// way, since after a failure the later ones do nothing and `finish` answers the error.
Result<std::string> write_r2_export(const R2Export& record) {
  Emitter e;
  e.stream_start();
  e.document_start();
  e.mapping_start();
  e.text("profileName");
  e.text(record.profileName);
  e.text("mods");
  // With no mods the value is an explicit "[]", which the reader takes as a sequence without
  // children.
  e.sequence_start(record.mods.empty());
  for (const R2Mod& m : record.mods) {
    e.mapping_start();
    e.text("name");
    e.text(m.name);
    e.text("version");
    e.mapping_start();
    e.text("major");
    e.plain(std::to_string(m.version.major));
    e.text("minor");
    e.plain(std::to_string(m.version.minor));
    e.text("patch");
    e.plain(std::to_string(m.version.patch));
    e.mapping_end();
    e.text("enabled");
    e.plain(m.enabled ? "true" : "false");
    e.mapping_end();
  }
  e.sequence_end();
  e.mapping_end();
  e.document_end();
  e.stream_end();
  return e.finish();
}

}  // namespace tovik
