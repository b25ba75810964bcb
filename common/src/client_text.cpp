#include "vorn_common/client_text.hpp"

#include "vorn_common/cancel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace vorn_common::client_text {
namespace {

thread_local Allowance* current_allowance = nullptr;

// A read that holds at most this is not charged: a small text is never
// refused for the budget, as a cheap request is not.
constexpr std::size_t kFreeReadCharge = 64 * 1024;

// "at line <l> column <c>" of byte `index`, both counted from 1, columns in
// characters.
std::string position(std::string_view text, std::size_t index) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t k = 0; k < index && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format("at line {} column {}", line, column);
}

tl::unexpected<std::string> too_deep(std::string_view text, std::size_t index, const Bounds& bounds) {
  return tl::make_unexpected(
      fmt::format("nested deeper than the limit of {} levels {}", bounds.depth, position(text, index)));
}
tl::unexpected<std::string> too_many_parts(std::string_view text, std::size_t index, const Bounds& bounds) {
  return tl::make_unexpected(fmt::format("a dotted key or table header of more parts than the limit of {} {}",
                                         bounds.key_parts, position(text, index)));
}
tl::unexpected<std::string> too_many_items(std::string_view text, std::size_t index, const Bounds& bounds) {
  return tl::make_unexpected(
      fmt::format("more values, members and keys than the limit of {} {}", bounds.items, position(text, index)));
}

tl::expected<Shape, std::string> scan_json(std::string_view s, const Bounds& bounds) {
  Shape shape;
  shape.items = 1;
  std::size_t depth = 0;
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const char c = s[i];
    if (c == '"') {
      const std::size_t begin = i++;
      while (i < n && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
      i = std::min(i + 1, n);
      shape.string_bytes += i - begin;
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > bounds.depth) return too_deep(s, i, bounds);
      shape.depth = std::max(shape.depth, depth);
      ++shape.items;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (c == ',' || c == ':') {
      ++shape.items;
    }
    if (shape.items > bounds.items) return too_many_items(s, i, bounds);
    ++i;
  }
  return shape;
}

bool bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The end of the string that begins at `i` (a quote): past its closing
// quote, or at the end of the line (single-line) or text where it has none.
std::size_t string_end(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  const char quote = s[i];
  const bool basic = quote == '"';
  const char triple[] = {quote, quote, quote};
  if (s.substr(i, 3) == std::string_view(triple, 3)) {
    for (i += 3; i < n;) {
      if (basic && s[i] == '\\') {
        i += 2;
      } else if (s.substr(i, 3) == std::string_view(triple, 3)) {
        i += 3;
        // Up to two quotes more belong to the string's text.
        for (int extra = 0; extra < 2 && i < n && s[i] == quote; ++extra) ++i;
        return i;
      } else {
        ++i;
      }
    }
    return n;
  }
  for (++i; i < n && s[i] != quote && s[i] != '\n';) i += basic && s[i] == '\\' ? 2 : 1;
  return i < n && s[i] == quote ? i + 1 : std::min(i, n);
}

// TOML's nesting: a table header's parts set the depth of the keys below it
// (an array of tables one level more); a dotted key adds its parts; an
// inline table or array adds one level beyond the key it is the value of.
// Values are scanned as keys are (a float's point counts as a part): the
// bound errs on the safe side by a level.
tl::expected<Shape, std::string> scan_toml(std::string_view s, const Bounds& bounds) {
  Shape shape;
  shape.items = 1;
  const std::size_t n = s.size();
  std::vector<std::size_t> bases;  // the depth below each open inline table or array
  std::size_t base = 0;            // depth of the table the keys here belong to
  std::size_t dots = 0;            // in the current run of parts
  std::size_t key_parts = 0;       // of the key whose value comes next
  bool line_start = true;          // only blanks so far on this line
  bool in_header = false;
  bool array_header = false;
  const auto count = [&](std::size_t at) -> tl::expected<void, std::string> {
    if (++shape.items > bounds.items) return too_many_items(s, at, bounds);
    return {};
  };
  for (std::size_t i = 0; i < n;) {
    const char c = s[i];
    if (c == '#') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      const std::size_t end = string_end(s, i);
      shape.string_bytes += end - i;
      i = end;
      line_start = false;
      continue;
    }
    if (bare_key_char(c)) {
      ++shape.string_bytes;
    } else if (c == '.') {
      const std::size_t parts = ++dots + 1;
      if (parts > bounds.key_parts) return too_many_parts(s, i, bounds);
      const std::size_t depth = (in_header ? 0 : base) + parts;
      if (depth > bounds.depth) return too_deep(s, i, bounds);
      shape.key_parts = std::max(shape.key_parts, parts);
      shape.depth = std::max(shape.depth, depth);
      if (auto r = count(i); !r) return tl::make_unexpected(std::move(r.error()));
    } else if (c == '[' && bases.empty() && line_start && !in_header) {
      in_header = true;
      array_header = i + 1 < n && s[i + 1] == '[';
      if (array_header) ++i;
      dots = 0;
      if (auto r = count(i); !r) return tl::make_unexpected(std::move(r.error()));
    } else if (c == ']' && in_header && bases.empty()) {
      in_header = false;
      base = dots + 1 + (array_header ? 1 : 0);
      if (base > bounds.depth) return too_deep(s, i, bounds);
      if (array_header && i + 1 < n && s[i + 1] == ']') ++i;
      dots = 0;
    } else if (c == '[' || c == '{') {
      bases.push_back(base);
      base += key_parts + 1;
      if (base > bounds.depth) return too_deep(s, i, bounds);
      shape.depth = std::max(shape.depth, base);
      dots = 0;
      key_parts = 0;
      if (auto r = count(i); !r) return tl::make_unexpected(std::move(r.error()));
    } else if (c == ']' || c == '}') {
      if (!bases.empty()) {
        base = bases.back();
        bases.pop_back();
      }
      dots = 0;
      key_parts = 0;
    } else if (c == '=') {
      key_parts = dots + 1;
      dots = 0;
      if (auto r = count(i); !r) return tl::make_unexpected(std::move(r.error()));
    } else if (c == ',' || c == '\n') {
      dots = 0;
      key_parts = 0;
      if (auto r = count(i); !r) return tl::make_unexpected(std::move(r.error()));
    } else if (c != ' ' && c != '\t' && c != '\r') {
      dots = 0;
    }
    if (c == '\n') {
      line_start = true;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      line_start = false;
    }
    ++i;
  }
  return shape;
}

}  // namespace

tl::expected<Shape, std::string> scan(Syntax syntax, std::string_view text, const Bounds& bounds) {
  return syntax == Syntax::Json ? scan_json(text, bounds) : scan_toml(text, bounds);
}

std::size_t read_charge(const Reader& reader, const Shape& shape) {
  return reader.item_cost * shape.items + reader.string_copies * shape.string_bytes;
}

Allowance::Scope::Scope(Allowance* allowance) : previous_(current_allowance) { current_allowance = allowance; }

Allowance::Scope::~Scope() { current_allowance = previous_; }

Allowance* Allowance::current() noexcept { return current_allowance; }

bool caller_gone() {
  const CancelToken* token = CancelToken::current();
  return token != nullptr && token->cancelled();
}

tl::expected<Shape, std::string> admit(const Reader& reader, std::string_view text, Charge charge) {
  if (caller_gone()) return tl::make_unexpected(std::string(kCallerGone));
  auto shape = scan(reader.syntax, text, reader.bounds);
  if (!shape) return shape;
  if (charge == Charge::Prepaid) return shape;
  Allowance* allowance = Allowance::current();
  const std::size_t bytes = read_charge(reader, *shape);
  if (allowance == nullptr || bytes <= kFreeReadCharge || allowance->take(bytes)) return shape;
  return tl::make_unexpected(
      fmt::format("server is busy: reading the {} of {} bytes would hold {} bytes, more than the request memory "
                  "budget has left",
                  reader.name, text.size(), bytes));
}

}  // namespace vorn_common::client_text
