#include "wexo/json.hpp"

#include <vorn_common/utf8.hpp>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace wexo {

tl::expected<nlohmann::json, JsonError> parse_json_text(std::string_view text) {
  return vorn_common::json::parse_text(text);
}

namespace {

// Compact form of a finite double: plain digits for moderate exponents,
// scientific notation (1e300, 1.5e-7) beyond them; always recognisably a
// floating-point number.
void append_double(std::string& out, double d) {
  if (std::signbit(d)) out += '-';
  auto [digits, point] = vorn_common::json::shortest_digits(std::fabs(d));
  const int len = static_cast<int>(digits.size());
  if (point > 0 && point <= 16) {
    if (len <= point) {
      out += digits;
      out.append(static_cast<std::size_t>(point - len), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits, static_cast<std::size_t>(point));
    }
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out.append(digits, 1);
    }
    fmt::format_to(std::back_inserter(out), "e{}", point - 1);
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

}  // namespace

tl::expected<void, std::string> append_json_string(std::string& out, std::string_view text) {
  out += '"';
  if (auto r = append_json_string_content(out, text); !r) return r;
  out += '"';
  return {};
}

tl::expected<void, std::string> append_json_string_content(std::string& out, std::string_view text) {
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
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++i;
  }
  return {};
}

tl::expected<void, std::string> append_json(std::string& out, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null: out += "null"; return {};
    case T::boolean: out += value.get<bool>() ? "true" : "false"; return {};
    case T::number_integer: {
      std::array<char, 24> buf{};
      auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value.get<std::int64_t>());
      out.append(buf.data(), r.ptr);
      return {};
    }
    case T::number_unsigned: {
      std::array<char, 24> buf{};
      auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value.get<std::uint64_t>());
      out.append(buf.data(), r.ptr);
      return {};
    }
    case T::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return tl::make_unexpected(std::string("number is not finite"));
      append_double(out, d);
      return {};
    }
    case T::string: return append_json_string(out, value.get_ref<const std::string&>());
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        if (auto r = append_json(out, element); !r) return r;
      }
      out += ']';
      return {};
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        if (auto r = append_json_string(out, key); !r) return r;
        out += ':';
        if (auto r = append_json(out, member); !r) return r;
      }
      out += '}';
      return {};
    }
    case T::binary:
    case T::discarded: break;
  }
  return tl::make_unexpected(std::string("value has no JSON form"));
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
