/*
 * Turns the text of an image reference into registry, repository, tag and digest, and checks
 * digests strictly before they are relied on. parse_reference cuts the text with split, tests each
 * piece against its own grammar and only then builds the Reference, so a refused text yields
 * nothing but an error string. Its digest grammar is loose: any well-formed algorithm name and 32
 * or more hex digits of either case. validate_digest is the separate, strict check, which accepts
 * sha256 and sha512 alone. No state is kept between calls.
 */
#include "kavrik/oci/reference.hpp"

#include <vorn_common/debug_quote.hpp>

#include <algorithm>
#include <vector>

#include "kavrik/oci/image_ref.hpp"

namespace kavrik::oci {
namespace {

constexpr std::size_t kMaxNameLength = 255;

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// [a-z0-9]+ ((\.|_|__|-+)[a-z0-9]+)*
bool valid_path_component(std::string_view s) {
  // With both ends known to be alphanumeric, a separator run found below lies between two
  // alphanumeric runs, so leading and trailing separators need no further test.
  if (s.empty() || !is_lower_alnum(s.front()) || !is_lower_alnum(s.back())) return false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (is_lower_alnum(s[i])) {
      ++i;
      continue;
    }
    // The whole run of other characters is taken as one separator. In a.b_c__d---e the runs are
    // ".", "_", "__" and "---", which pass; "...", "___" or a mixed "._" fail, and so does a run
    // holding an upper-case letter or a space.
    std::size_t j = i;
    while (j < s.size() && !is_lower_alnum(s[j])) ++j;
    std::string_view sep = s.substr(i, j - i);
    const bool dashes = std::all_of(sep.begin(), sep.end(), [](char c) { return c == '-'; });
    if (!(sep == "." || sep == "_" || sep == "__" || dashes)) return false;
    i = j;
  }
  return true;
}

// A label: [A-Za-z0-9] or [A-Za-z0-9][A-Za-z0-9-]*[A-Za-z0-9].
bool valid_domain_label(std::string_view s) {
  if (s.empty() || !is_alnum(s.front()) || !is_alnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return is_alnum(c) || c == '-'; });
}

bool valid_domain(std::string_view s) {
  std::string_view host = s;
  std::string_view port;
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    // A position of 1 means the brackets are empty.
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view v6 = s.substr(1, close - 1);
    if (!std::all_of(v6.begin(), v6.end(), [](char c) { return is_hex(c) || c == ':'; })) return false;
    std::string_view rest = s.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
    if (port.empty()) return false;
  } else {
    const auto colon = s.find(':');
    if (colon != std::string_view::npos) {
      host = s.substr(0, colon);
      port = s.substr(colon + 1);
      if (port.empty()) return false;
    }
    std::size_t start = 0;
    while (true) {
      const auto dot = host.find('.', start);
      // An empty label, as in a..b, is refused by valid_domain_label. On the last label dot is
      // npos, and substr then takes the rest of the host.
      if (!valid_domain_label(host.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  // Without a port the range is empty and all_of gives true; a colon with nothing after it was
  // already refused above.
  return std::all_of(port.begin(), port.end(), is_digit);
}

// [A-Za-z0-9_][A-Za-z0-9_.-]{0,127}
bool valid_tag(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  if (!(is_alnum(s.front()) || s.front() == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-'; });
}

// algorithm ":" [0-9a-fA-F]{32,}; algorithm := [A-Za-z][A-Za-z0-9]* ([+.-_] [A-Za-z][A-Za-z0-9]*)*
bool valid_reference_digest(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view algorithm = s.substr(0, colon);
  std::string_view hex = s.substr(colon + 1);
  if (hex.size() < 32 || !std::all_of(hex.begin(), hex.end(), is_hex)) return false;
  // True while the next character must begin a component, and so must be a letter. Ending in this
  // state means the algorithm was empty or stopped on a separator, which the final return refuses.
  bool at_start = true;
  for (char c : algorithm) {
    if (at_start) {
      if (!is_alpha(c)) return false;
      at_start = false;
    } else if (c == '+' || c == '.' || c == '-' || c == '_') {
      at_start = true;
    } else if (!is_alnum(c)) {
      return false;
    }
  }
  return !at_start;
}

bool is_registry_component(std::string_view first) {
  return first.find_first_of(".:") != std::string_view::npos || first == "localhost";
}

// Views into the text given to split, valid only while that text lives. A tag or digest that is
// present but empty means its marker had nothing after it, as in "app:", and the validators refuse
// it.
struct Split {
  std::string_view name;
  std::optional<std::string_view> tag;
  std::optional<std::string_view> digest;
};

Split split(std::string_view text) {
  Split out;
  std::string_view rest = text;
  // The digest comes off first because it contains a colon of its own, which the tag search below
  // would otherwise find.
  if (const auto at = rest.find('@'); at != std::string_view::npos) {
    out.digest = rest.substr(at + 1);
    rest = rest.substr(0, at);
  }
  const auto colon = rest.rfind(':');
  const auto slash = rest.rfind('/');
  // A colon before the last slash belongs to a port. In reg:5000/app the colon is at 3 and the
  // slash at 8, so there is no tag; in reg:5000/app:v1 the last colon is at 12 and starts one.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    out.tag = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
  }
  out.name = rest;
  return out;
}

// Whether `name` follows the name grammar; `lowercase` tests it with its
// path components lower-cased, to tell an upper-case name from a broken one.
bool valid_name(std::string_view name, bool lowercase) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto slash = name.find('/', start);
    parts.emplace_back(name.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::size_t first_path = 0;
  // A name without a slash has no registry part, so a lone reg.example is tested as a repository
  // path.
  if (parts.size() > 1 && is_registry_component(parts[0]) && valid_domain(parts[0])) first_path = 1;
  for (std::size_t i = first_path; i < parts.size(); ++i) {
    std::string p = parts[i];
    if (lowercase)
      std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!valid_path_component(p)) return false;
  }
  return true;
}

}  // namespace

std::string registry_api_host(std::string_view registry) {
  if (registry == kDefaultRegistryHost || registry == "index.docker.io") return "registry-1.docker.io";
  return std::string(registry);
}

tl::expected<Reference, std::string> parse_reference(std::string_view text) {
  if (text.empty()) return tl::unexpected(std::string("repository name must have at least one component"));
  const Split parts = split(text);
  const bool tag_ok = !parts.tag || valid_tag(*parts.tag);
  const bool digest_ok = !parts.digest || valid_reference_digest(*parts.digest);
  if (!tag_ok || !digest_ok || !valid_name(parts.name, false)) {
    // The second pass only picks the message: reg.example/App passes once lower-cased, so case was
    // its sole error.
    if (tag_ok && digest_ok && valid_name(parts.name, true)) {
      return tl::unexpected(std::string("invalid reference format: repository name must be lowercase"));
    }
    if (parts.name.empty()) return tl::unexpected(std::string("repository name must have at least one component"));
    return tl::unexpected(std::string("invalid reference format"));
  }
  if (parts.name.size() > kMaxNameLength) {
    return tl::unexpected(std::string("repository name must not be more than 255 characters"));
  }
  Reference out;
  const auto slash = parts.name.find('/');
  if (slash != std::string_view::npos && is_registry_component(parts.name.substr(0, slash))) {
    out.registry = std::string(parts.name.substr(0, slash));
    out.repository = std::string(parts.name.substr(slash + 1));
  } else {
    out.registry = std::string(kDefaultRegistryHost);
    out.repository = std::string(parts.name);
  }
  // Applies as well when the default registry was written out, so docker.io/ubuntu and ubuntu both
  // give library/ubuntu.
  if (out.registry == kDefaultRegistryHost && out.repository.find('/') == std::string::npos) {
    out.repository = "library/" + out.repository;
  }
  if (parts.tag) out.tag = std::string(*parts.tag);
  if (parts.digest) out.digest = std::string(*parts.digest);
  // A reference pinned by digest alone keeps its tag empty.
  if (!out.tag && !out.digest) out.tag = "latest";
  return out;
}

tl::expected<DigestAlgorithm, std::string> validate_digest(std::string_view digest) {
  auto refuse = [&](std::string_view why) {
    return tl::unexpected("invalid digest " + vorn_common::debug_quote(digest) + ": " + std::string(why));
  };
  const auto colon = digest.find(':');
  if (colon == std::string_view::npos) return refuse("no algorithm");
  std::string_view algorithm = digest.substr(0, colon);
  std::string_view hex = digest.substr(colon + 1);
  std::size_t want = 0;
  DigestAlgorithm kind{};
  if (algorithm == "sha256") {
    want = 64;
    kind = DigestAlgorithm::Sha256;
  } else if (algorithm == "sha512") {
    want = 128;
    kind = DigestAlgorithm::Sha512;
  } else {
    return refuse("unsupported algorithm");
  }
  // The length is exact for each algorithm: a sha256 hash has 32 bytes at two digits each, hence
  // 64, and sha512 has 64 bytes, hence 128.
  if (hex.size() != want || !std::all_of(hex.begin(), hex.end(), is_lower_hex)) {
    return refuse("expected " + std::to_string(want) + " lowercase hex digits");
  }
  return kind;
}

}  // namespace kavrik::oci
