#include "wexo/json.hpp"

#include <vorn_common/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

namespace wexo {

tl::expected<nlohmann::json, JsonError> parse_json_text(std::string_view text) {
  return vorn_common::json::parse_text(text);
}

namespace {

// Where the writer puts its text: a string, or a count of what it would
// write (so that a reply's size is known, and charged, before it is made).
struct TextSize {
  std::size_t bytes = 0;
  void append(const char*, std::size_t n) { bytes += n; }
  void append(std::size_t n, char) { bytes += n; }
  void append(std::string_view text) { bytes += text.size(); }
};

void put(std::string& out, std::string_view text) { out.append(text); }
void put(TextSize& out, std::string_view text) { out.append(text); }

// Compact form of a finite double: plain digits for moderate exponents,
// scientific notation (1e300, 1.5e-7) beyond them; always recognisably a
// floating-point number.
template <class Out>
void append_double(Out& out, double d) {
  if (std::signbit(d)) put(out, "-");
  auto [digits, point] = vorn_common::json::shortest_digits(std::fabs(d));
  const std::string_view all = digits;
  const int len = static_cast<int>(digits.size());
  if (point > 0 && point <= 16) {
    if (len <= point) {
      put(out, all);
      out.append(static_cast<std::size_t>(point - len), '0');
      put(out, ".0");
    } else {
      put(out, all.substr(0, static_cast<std::size_t>(point)));
      put(out, ".");
      put(out, all.substr(static_cast<std::size_t>(point)));
    }
  } else if (point > -5 && point <= 0) {
    put(out, "0.");
    out.append(static_cast<std::size_t>(-point), '0');
    put(out, all);
  } else {
    put(out, all.substr(0, 1));
    if (len > 1) {
      put(out, ".");
      put(out, all.substr(1));
    }
    put(out, fmt::format("e{}", point - 1));
  }
}

constexpr std::array<bool, 256> make_plain_table() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}
constexpr auto kPlain = make_plain_table();

template <class Out>
tl::expected<void, std::string> string_content(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::size_t run = i;
    while (run < n && kPlain[static_cast<unsigned char>(text[run])]) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A whole multi-byte sequence, checked.
      const vorn_common::utf8::Decoded d = vorn_common::utf8::decode(text, i);
      if (!d.valid) return tl::make_unexpected(std::string("string is not valid UTF-8"));
      out.append(text.data() + i, d.length);
      i += d.length;
      continue;
    }
    switch (c) {
      case '"': put(out, "\\\""); break;
      case '\\': put(out, "\\\\"); break;
      case '\n': put(out, "\\n"); break;
      case '\r': put(out, "\\r"); break;
      case '\t': put(out, "\\t"); break;
      case '\b': put(out, "\\b"); break;
      case '\f': put(out, "\\f"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++i;
  }
  return {};
}

template <class Out>
tl::expected<void, std::string> quoted(Out& out, std::string_view text) {
  put(out, "\"");
  if (auto r = string_content(out, text); !r) return r;
  put(out, "\"");
  return {};
}

template <class Out>
tl::expected<void, std::string> value_text(Out& out, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null: put(out, "null"); return {};
    case T::boolean: put(out, value.get<bool>() ? "true" : "false"); return {};
    case T::number_integer: {
      std::array<char, 24> buf{};
      auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value.get<std::int64_t>());
      out.append(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
      return {};
    }
    case T::number_unsigned: {
      std::array<char, 24> buf{};
      auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value.get<std::uint64_t>());
      out.append(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
      return {};
    }
    case T::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return tl::make_unexpected(std::string("number is not finite"));
      append_double(out, d);
      return {};
    }
    case T::string: return quoted(out, value.get_ref<const std::string&>());
    case T::array: {
      put(out, "[");
      bool first = true;
      for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) put(out, ",");
        first = false;
        if (auto r = value_text(out, element); !r) return r;
      }
      put(out, "]");
      return {};
    }
    case T::object: {
      put(out, "{");
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) put(out, ",");
        first = false;
        if (auto r = quoted(out, key); !r) return r;
        put(out, ":");
        if (auto r = value_text(out, member); !r) return r;
      }
      put(out, "}");
      return {};
    }
    case T::binary:
    case T::discarded: break;
  }
  return tl::make_unexpected(std::string("value has no JSON form"));
}

// Writes the value at `p`'s index as `value_text` writes the value it reads
// as, from the text alone (checked before): an object's members are written
// in byte order of their names, the last of a repeated name kept, as the
// tree would hold them; `skip` reads the same text making nothing, to find
// where a member's value ends.
tl::expected<void, std::string> rewrite_value(std::string& out, vorn_common::json::Parser& p,
                                              vorn_common::json::Parser& skip) {
  // Where one member of an object lies: its name as read, and its value.
  struct Member {
    std::string name;
    std::size_t value = 0;
  };
  p.skip_ws();
  switch (p.peek()) {
    case '{': {
      p.eat();
      std::vector<Member> members;
      for (;;) {
        p.skip_ws();
        const char c = p.peek();
        p.eat();
        if (c == '}') break;
        if (c == ',') {
          p.skip_ws();
          p.eat();  // the name's opening quote
        }
        auto name = p.parse_string_body();
        if (!name) return tl::make_unexpected(name.error().message());
        p.skip_ws();
        p.eat();  // the colon
        p.skip_ws();
        members.push_back(Member{std::move(*name), p.index()});
        skip.set_index(p.index());
        if (auto v = skip.parse_value(); !v) return tl::make_unexpected(v.error().message());
        p.set_index(skip.index());
      }
      const std::size_t end = p.index();
      std::stable_sort(members.begin(), members.end(),
                       [](const Member& a, const Member& b) { return a.name < b.name; });
      put(out, "{");
      bool first = true;
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;  // a later one wins
        if (!first) put(out, ",");
        first = false;
        if (auto r = quoted(out, members[i].name); !r) return r;
        put(out, ":");
        p.set_index(members[i].value);
        if (auto r = rewrite_value(out, p, skip); !r) return r;
      }
      put(out, "}");
      p.set_index(end);
      return {};
    }
    case '[': {
      p.eat();
      put(out, "[");
      for (;;) {
        p.skip_ws();
        const char c = p.peek();
        if (c == ']') break;
        if (c == ',') {
          p.eat();
          put(out, ",");
        }
        if (auto r = rewrite_value(out, p, skip); !r) return r;
      }
      p.eat();
      put(out, "]");
      return {};
    }
    case '"': {
      p.eat();
      auto text = p.parse_string_body();
      if (!text) return tl::make_unexpected(text.error().message());
      return quoted(out, *text);
    }
    default: {  // a number or a literal, which are small
      auto value = p.parse_value();
      if (!value) return tl::make_unexpected(value.error().message());
      return value_text(out, *value);
    }
  }
}

}  // namespace

std::optional<std::string> rewrite_json_text(std::string_view text) {
  if (!vorn_common::json::check_text(text)) return std::nullopt;
  try {
    std::string out;
    out.reserve(text.size());
    vorn_common::json::Parser p(text);
    vorn_common::json::Parser skip(text, vorn_common::json::Parser::Values::Skip);
    if (!rewrite_value(out, p, skip)) return std::nullopt;
    return out;
  } catch (const std::exception&) {  // allocation failure
    return std::nullopt;
  }
}

tl::expected<void, std::string> append_json_string(std::string& out, std::string_view text) {
  return quoted(out, text);
}

tl::expected<void, std::string> append_json_string_content(std::string& out, std::string_view text) {
  return string_content(out, text);
}

tl::expected<void, std::string> append_json(std::string& out, const nlohmann::json& value) {
  return value_text(out, value);
}

tl::expected<std::size_t, std::string> json_text_size(const nlohmann::json& value) {
  TextSize size;
  if (auto r = value_text(size, value); !r) return tl::make_unexpected(std::move(r.error()));
  return size.bytes;
}

tl::expected<std::size_t, std::string> json_string_size(std::string_view text) {
  TextSize size;
  if (auto r = quoted(size, text); !r) return tl::make_unexpected(std::move(r.error()));
  return size.bytes;
}

tl::expected<std::string, std::string> to_json_text(const nlohmann::json& value) {
  std::string out;
  try {
    if (auto r = append_json(out, value); !r) return tl::make_unexpected(std::move(r.error()));
  } catch (const std::exception& e) {
    return tl::make_unexpected(std::string(e.what()));
  }
  return out;
}

}  // namespace wexo
