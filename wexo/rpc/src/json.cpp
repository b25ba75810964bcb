#include "wexo/json.hpp"

#include <vorn_common/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A text `check_text` accepted, rewritten in the writer's form in two
// linear passes and without a tree of its values.
//
// The first pass reads the text once and notes where the names of each
// object's members are; an object whose names are not in strictly
// ascending byte order already (a writer's objects are) gets a sorted list
// of its members, the last of a repeated name kept. The second pass writes
// the text from start to end, taking the members of such an object in the
// order of its list. So each value is read once by each pass, however deep
// it lies, and nesting costs no rescans. An object out of order of at most
// `small_object` bytes is only marked by the first pass: the second lists it
// (and the objects inside it) just before it writes it, reading it once
// more, so that many small objects never hold lists all at once.
//
// What it holds beside the text and the text it writes: an `Offset` (4
// bytes, 8 for a text of 4 GiB or more) for each member of the objects open
// at a time, during the first pass only; once there is a small object out
// of order, a bit for each byte of the text; one `Offset` for each member of
// a larger object out of order and three for each such object; the lists of
// one small object; one frame for each level of nesting (at most the
// reader's depth limit, and no recursion). For a writer's own text that is
// the members along one path; at worst (one object of many short members
// out of order: 4 bytes for every 5 of text) about the size of the text, in
// vectors whose room may be twice what they hold.
template <class Offset>
class Rewrite {
 public:
  Rewrite(std::string_view text, std::size_t small_object) : s_(text), small_object_(small_object) {}

  void index();
  void write(std::string& out);

 private:
  // An object whose members are written in the order of `order[first,
  // first + count)` of its `Lists`: the offsets of their names' opening
  // quotes.
  struct Unordered {
    Offset begin = 0;  // its '{'
    Offset first = 0;
    Offset count = 0;
  };
  // The objects out of order of the text, or of one small object.
  struct Lists {
    std::vector<Offset> order;
    std::vector<Unordered> unordered;  // by `begin` once made

    [[nodiscard]] const Unordered* at(std::size_t begin) const noexcept {
      const auto it = std::lower_bound(unordered.begin(), unordered.end(), begin,
                                       [](const Unordered& u, std::size_t at) { return u.begin < at; });
      return it != unordered.end() && it->begin == begin ? &*it : nullptr;
    }
  };
  // A container open in the first pass.
  struct Open {
    std::size_t begin = 0;
    std::size_t first_member = 0;  // in `members_`
    bool object = false;
    bool ordered = true;
  };
  // A container being written in the second pass: in the text's order, or
  // (`unordered`) in its list's. Such an object ends after the value of the
  // member that comes last in the text (`last`), wherever the list has it.
  struct Frame {
    const Unordered* unordered = nullptr;
    const std::vector<Offset>* order = nullptr;  // where its list is
    std::size_t next = 0;                        // the next member of the list
    std::size_t last = 0;
    std::size_t after_last = 0;
    bool object = false;
  };

  [[nodiscard]] std::size_t skip_ws(std::size_t i) const noexcept {
    while (s_[i] == ' ' || s_[i] == '\n' || s_[i] == '\t' || s_[i] == '\r') ++i;
    return i;
  }
  [[nodiscard]] std::size_t string_end(std::size_t quote) const noexcept;
  [[nodiscard]] int compare_names(std::size_t a, std::size_t b) const noexcept;
  std::size_t list_value(std::size_t begin, Lists& into, std::size_t small);
  void close_object(const Open& open, std::size_t end, Lists& into, std::size_t small);
  std::size_t write_string(std::string& out, std::size_t quote) const;
  std::size_t write_scalar(std::string& out, std::size_t i) const;

  std::string_view s_;
  std::size_t small_object_;
  std::vector<Offset> members_;  // names of the open objects' members
  Lists lists_;
  std::vector<bool> small_;  // where a small object out of order begins
  Lists local_;              // the lists of the small object at [local_begin_, local_end_)
  std::size_t local_begin_ = 0;
  std::size_t local_end_ = 0;
};

// The code point of the escape at `s[i]` (the backslash), a surrogate pair
// as one; `i` moves past it. The text was checked.
char32_t read_escape(std::string_view s, std::size_t& i) noexcept {
  const auto hex4 = [&s](std::size_t at) {
    char32_t v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = s[k];
      v = v * 16 + static_cast<char32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  };
  const char e = s[i + 1];
  i += 2;
  switch (e) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'u': break;
    default: return static_cast<unsigned char>(e);  // " \ /
  }
  char32_t cp = hex4(i);
  i += 4;
  if (cp >= 0xD800 && cp <= 0xDBFF) {  // a pair: \uD8xx\uDCxx
    cp = (((cp - 0xD800) << 10) | (hex4(i + 2) - 0xDC00)) + 0x10000;
    i += 6;
  }
  return cp;
}

// The bytes of a string's value, read from its text one at a time.
class DecodedBytes {
 public:
  DecodedBytes(std::string_view s, std::size_t i) : s_(s), i_(i) {}
  // The next byte, or -1 at the closing quote.
  int next() noexcept {
    if (at_ < size_) return static_cast<unsigned char>(bytes_[at_++]);
    const char c = s_[i_];
    if (c == '"') return -1;
    if (c != '\\') {
      ++i_;
      return static_cast<unsigned char>(c);
    }
    bytes_.clear();
    vorn_common::utf8::append(bytes_, read_escape(s_, i_));
    size_ = bytes_.size();
    at_ = 1;
    return static_cast<unsigned char>(bytes_[0]);
  }

 private:
  std::string_view s_;
  std::size_t i_;
  std::string bytes_;  // a character's, within the short string's own room
  std::size_t at_ = 0;
  std::size_t size_ = 0;
};

template <class Offset>
std::size_t Rewrite<Offset>::string_end(std::size_t quote) const noexcept {
  std::size_t i = quote + 1;
  for (;;) {
    const void* found = std::memchr(s_.data() + i, '"', s_.size() - i);
    const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(found) - s_.data());
    // Escaped when an odd number of backslashes stands before it.
    std::size_t k = q;
    while (s_[k - 1] == '\\') --k;
    if ((q - k) % 2 == 0) return q + 1;
    i = q + 1;
  }
}

// <0, 0 or >0 as the value of the name at `a` sorts before, with or after
// the one at `b` (bytes compared as unsigned, as std::string does).
template <class Offset>
int Rewrite<Offset>::compare_names(std::size_t a, std::size_t b) const noexcept {
  ++a;
  ++b;
  while (s_[a] == s_[b] && s_[a] != '"' && s_[a] != '\\') {
    ++a;
    ++b;
  }
  if (s_[a] != '\\' && s_[b] != '\\') {
    if (s_[a] == s_[b]) return 0;  // both names end here
    if (s_[a] == '"') return -1;
    if (s_[b] == '"') return 1;
    return static_cast<unsigned char>(s_[a]) < static_cast<unsigned char>(s_[b]) ? -1 : 1;
  }
  DecodedBytes x(s_, a);
  DecodedBytes y(s_, b);
  for (;;) {
    const int cx = x.next();
    const int cy = y.next();
    if (cx != cy) return cx < cy ? -1 : 1;
    if (cx < 0) return 0;
  }
}

template <class Offset>
void Rewrite<Offset>::index() {
  (void)list_value(skip_ws(0), lists_, small_object_);
  std::vector<Offset>().swap(members_);  // empty now: its room goes before the text is written
}

// Lists the objects out of order of the value at `begin` into `into`, but
// only marks those of at most `small` bytes; answers the index past the
// value.
template <class Offset>
std::size_t Rewrite<Offset>::list_value(std::size_t begin, Lists& into, std::size_t small) {
  if (s_[begin] != '{' && s_[begin] != '[') return begin;  // a scalar: nothing to list
  std::vector<Open> open;
  open.reserve(kMaxJsonDepth + 1);
  bool name_next = false;  // the next string is a member's name
  std::size_t i = begin;
  do {
    switch (s_[i]) {
      case '{':
      case '[':
        open.push_back(Open{i, members_.size(), s_[i] == '{', true});
        name_next = open.back().object;
        ++i;
        break;
      case '}': close_object(open.back(), i + 1, into, small); [[fallthrough]];
      case ']':
        open.pop_back();
        ++i;
        break;
      case ',':
        name_next = open.back().object;
        ++i;
        break;
      case '"': {
        const std::size_t end = string_end(i);
        if (name_next) {
          // The object's last name so far is the last listed: its values'
          // own members left the list as they closed.
          Open& o = open.back();
          if (o.ordered && members_.size() > o.first_member && compare_names(members_.back(), i) >= 0) {
            o.ordered = false;
          }
          members_.push_back(static_cast<Offset>(i));
          name_next = false;
        }
        i = end;
        break;
      }
      default: ++i;  // blanks, colons, numbers, literals
    }
  } while (!open.empty());
  if (into.unordered.size() > 1) {  // listed as they closed
    std::sort(into.unordered.begin(), into.unordered.end(),
              [](const Unordered& a, const Unordered& b) { return a.begin < b.begin; });
  }
  return i;
}

// The members of a closed object leave the open ones'; an object not in
// order keeps a list of them, sorted, the last of each name, or a mark.
template <class Offset>
void Rewrite<Offset>::close_object(const Open& open, std::size_t end, Lists& into, std::size_t small) {
  const auto first = members_.begin() + static_cast<std::ptrdiff_t>(open.first_member);
  if (!open.ordered && end - open.begin <= small) {
    if (small_.empty()) small_.resize(s_.size());
    small_[open.begin] = true;
  } else if (!open.ordered) {
    // By name, then by place: the later of two equal names last.
    std::sort(first, members_.end(), [this](Offset a, Offset b) {
      const int c = compare_names(a, b);
      return c < 0 || (c == 0 && a < b);
    });
    auto kept = first;
    for (auto it = first; it != members_.end(); ++it) {
      if (it + 1 != members_.end() && compare_names(*it, *(it + 1)) == 0) continue;
      *kept++ = *it;
    }
    const auto count = static_cast<std::size_t>(kept - first);
    into.unordered.push_back(
        Unordered{static_cast<Offset>(open.begin), static_cast<Offset>(into.order.size()), static_cast<Offset>(count)});
    if (into.order.empty() && open.first_member == 0) {
      members_.resize(count);
      into.order.swap(members_);                                          // the list is all there is
      if (count < into.order.capacity() / 2) into.order.shrink_to_fit();  // names repeated
      return;
    }
    into.order.insert(into.order.end(), first, kept);
  }
  members_.resize(open.first_member);
}

// Writes the string whose opening quote is at `quote`; answers the index
// past its closing one.
template <class Offset>
std::size_t Rewrite<Offset>::write_string(std::string& out, std::size_t quote) const {
  out += '"';
  std::size_t i = quote + 1;
  std::string character;
  for (;;) {
    std::size_t run = i;
    while (s_[run] != '"' && s_[run] != '\\') ++run;  // no control characters: checked
    out.append(s_.data() + i, run - i);
    i = run;
    if (s_[i] == '"') break;
    character.clear();
    vorn_common::utf8::append(character, read_escape(s_, i));
    (void)string_content(out, character);  // a scalar value's encoding: never fails
  }
  out += '"';
  return i + 1;
}

// Writes the number or literal at `i`; answers the index past it.
template <class Offset>
std::size_t Rewrite<Offset>::write_scalar(std::string& out, std::size_t i) const {
  switch (s_[i]) {
    case 't': out += "true"; return i + 4;
    case 'f': out += "false"; return i + 5;
    case 'n': out += "null"; return i + 4;
    default: break;
  }
  // An integer of up to 18 digits other than -0 is written as it is spelt.
  std::size_t end = i + (s_[i] == '-' ? 1 : 0);
  const std::size_t digits = end;
  while (end < s_.size() && s_[end] >= '0' && s_[end] <= '9') ++end;
  const bool plain = end - digits <= 18 && (end == s_.size() || (s_[end] != '.' && s_[end] != 'e' && s_[end] != 'E'));
  if (plain && !(s_[i] == '-' && s_[digits] == '0')) {
    out.append(s_.data() + i, end - i);
    return end;
  }
  vorn_common::json::Parser p(s_);
  p.set_index(i);
  auto value = p.parse_number();  // checked: it reads
  if (value) (void)value_text(out, *value);
  return p.index();
}

template <class Offset>
void Rewrite<Offset>::write(std::string& out) {
  std::vector<Frame> frames;
  frames.reserve(kMaxJsonDepth + 1);
  std::size_t i = skip_ws(0);
  for (;;) {
    // The value at `i`.
    const char c = s_[i];
    if (c == '{' || c == '[') {
      out += c;
      Frame f{nullptr, nullptr, 0, 0, 0, c == '{'};
      if (c == '{') {
        // (A list's order may come back to text before the small object.)
        const auto in_local = [&] { return i >= local_begin_ && i < local_end_; };
        if (!in_local() && !small_.empty() && small_[i]) {
          local_.order.clear();
          local_.unordered.clear();
          local_begin_ = i;
          local_end_ = list_value(i, local_, 0);
        }
        const Lists& lists = in_local() ? local_ : lists_;
        f.unordered = lists.at(i);
        f.order = &lists.order;
      }
      if (f.unordered != nullptr) {
        f.next = f.unordered->first;
        const auto list = f.order->begin() + static_cast<std::ptrdiff_t>(f.next);
        f.last = *std::max_element(list, list + static_cast<std::ptrdiff_t>(f.unordered->count));
      }
      frames.push_back(f);
      ++i;
    } else if (c == '"') {
      i = write_string(out, i);
    } else {
      i = write_scalar(out, i);
    }
    // Then the next value, after the ends of the containers that end.
    for (;;) {
      if (frames.empty()) return;
      Frame& f = frames.back();
      if (f.unordered != nullptr) {
        if (f.next != f.unordered->first && (*f.order)[f.next - 1] == f.last) f.after_last = i;
        if (f.next == static_cast<std::size_t>(f.unordered->first) + f.unordered->count) {
          out += '}';
          i = skip_ws(f.after_last) + 1;
          frames.pop_back();
          continue;
        }
        if (f.next != f.unordered->first) out += ',';
        i = write_string(out, (*f.order)[f.next++]);
        out += ':';
        i = skip_ws(skip_ws(i) + 1);  // past the colon
        break;
      }
      i = skip_ws(i);
      if (s_[i] == '}' || s_[i] == ']') {
        out += s_[i];
        ++i;
        frames.pop_back();
        continue;
      }
      if (s_[i] == ',') {
        out += ',';
        i = skip_ws(i + 1);
      }
      if (f.object) {
        i = write_string(out, i);
        out += ':';
        i = skip_ws(skip_ws(i) + 1);
      }
      break;
    }
  }
}

template <class Offset>
std::string rewrite_checked(std::string_view text, std::size_t small_object) {
  Rewrite<Offset> rewrite(text, small_object);
  rewrite.index();
  std::string out;  // after the index: its list of open members is gone
  out.reserve(text.size());
  rewrite.write(out);
  return out;
}

}  // namespace

std::optional<std::string> rewrite_json_text(std::string_view text) {
  return detail::rewrite_json_text(text, detail::kSmallObjectBytes);
}

std::optional<std::string> detail::rewrite_json_text(std::string_view text, std::size_t small_object) {
  if (!vorn_common::json::check_text(text)) return std::nullopt;
  try {
    if (text.size() <= std::numeric_limits<std::uint32_t>::max()) {
      return rewrite_checked<std::uint32_t>(text, small_object);
    }
    return rewrite_checked<std::size_t>(text, small_object);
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
