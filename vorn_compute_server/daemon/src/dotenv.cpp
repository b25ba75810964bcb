/*
 * Reads .env files and puts their variables into the process environment. parse_dotenv drops a
 * byte order mark, cuts the text at the first line that is not valid UTF-8, and hands the rest to
 * a cursor-based parser that reads one entry at a time and stops at the first error, keeping the
 * entries before it. The loader finds the nearest file upward from a working directory, applies
 * it, then applies the one in the home directory. Names the environment already provides are left
 * alone, so the order of the two loads sets their precedence.
 */
#include "vorn_compute_server/daemon/dotenv.hpp"

#include <vorn_common/utf8.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace vorn_compute_server::daemon {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}
// Narrower than a key: a key may contain dots, a substituted name may not. So $my.key expands my
// and then appends the literal text .key.
bool is_name_char(char c) { return is_key_char(c) && c != '.'; }

// Holds only a view of the text and a reference to the lookup, so both must outlive the parser.
// Methods returning bool give false only after fail() has stored the error, and callers pass that
// false straight up to run().
class Parser {
 public:
  Parser(std::string_view text, const EnvLookup& env) : s_(text), env_(env) {}

  DotenvParse run() {
    while (pos_ < s_.size()) {
      if (!entry()) break;
    }
    return std::move(out_);
  }

 private:
  // Reports the line where the entry began, not where the cursor stands, so a quote left open over
  // several lines is reported at its assignment.
  bool fail(std::string message) {
    out_.error = DotenvError{entry_line_, std::move(message)};
    return false;
  }
  [[nodiscard]] bool at_end() const { return pos_ >= s_.size(); }
  [[nodiscard]] char peek() const { return s_[pos_]; }
  void skip_blanks() {
    while (!at_end() && is_blank(peek())) ++pos_;
  }
  // Consumes an end of line ("\n", "\r\n") or the end of the text.
  bool end_of_line() {
    // The end of the text counts as a line end, so a last line without a newline is accepted. A
    // lone carriage return does not, and is left unconsumed.
    if (at_end()) return true;
    if (peek() == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') ++pos_;
    if (peek() != '\n') return false;
    ++pos_;
    ++line_;
    return true;
  }
  void skip_rest_of_line() {
    while (!at_end() && peek() != '\n') ++pos_;
    end_of_line();
  }

  // The environment comes before the file's own assignments, and a name found in neither expands
  // to an empty string rather than an error.
  std::string lookup(const std::string& name) const {
    if (auto v = env_text(env_, name)) return *v;
    auto it = assigned_.find(name);
    return it == assigned_.end() ? std::string() : it->second;
  }

  // At a '$': appends the expansion (or the '$' itself when no name follows).
  bool substitute(std::string& value) {
    ++pos_;
    if (!at_end() && peek() == '{') {
      // The search for the brace may run past the end of the line, but a newline in between then
      // fails the name check below.
      std::size_t close = s_.find('}', pos_ + 1);
      if (close == std::string_view::npos) return fail("unterminated ${");
      std::string name(s_.substr(pos_ + 1, close - pos_ - 1));
      for (char c : name) {
        if (!is_name_char(c)) return fail("invalid variable name in ${...}");
      }
      if (name.empty()) return fail("empty variable name in ${}");
      // Expanded text is appended as it is and never scanned again, so a dollar sign or quote
      // inside a variable's value has no further effect.
      value += lookup(name);
      pos_ = close + 1;
      return true;
    }
    std::size_t start = pos_;
    while (!at_end() && is_name_char(peek())) ++pos_;
    if (pos_ == start) {
      value += '$';
      return true;
    }
    value += lookup(std::string(s_.substr(start, pos_ - start)));
    return true;
  }

  bool single_quoted(std::string& value) {
    ++pos_;
    for (;;) {
      if (at_end()) return fail("unterminated single quote");
      char c = peek();
      if (c == '\'') {
        ++pos_;
        return true;
      }
      // Quoted values may span lines; counting them here keeps the line numbers of later entries
      // right.
      if (c == '\n') ++line_;
      value += c;
      ++pos_;
    }
  }

  bool double_quoted(std::string& value) {
    ++pos_;
    for (;;) {
      if (at_end()) return fail("unterminated double quote");
      char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '$') {
        if (!substitute(value)) return false;
        continue;
      }
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) return fail("unterminated double quote");
        char e = s_[pos_ + 1];
        switch (e) {
          case 'n': value += '\n'; break;
          case 'r': value += '\r'; break;
          case 't': value += '\t'; break;
          case '"':
          case '\\':
          case '$':
          case '\'': value += e; break;
          // A backslash before a line break also lands here, so a double-quoted value has no line
          // continuation.
          default: return fail(std::string("invalid escape \\") + e);
        }
        pos_ += 2;
        continue;
      }
      if (c == '\n') ++line_;
      value += c;
      ++pos_;
    }
  }

  bool unquoted(std::string& value) {
    std::size_t keep = 0;  // length up to the last character that is not trailing white space
    while (!at_end() && peek() != '\n') {
      char c = peek();
      // A hash starts a comment only at the start of the value or after a blank: "x # c" gives x,
      // while "x#c" stays whole.
      if (c == '#' && (value.empty() || is_blank(value.back()))) break;
      if (c == '$') {
        if (!substitute(value)) return false;
        keep = value.size();
        continue;
      }
      if (c == '\\' && pos_ + 1 < s_.size() && s_[pos_ + 1] != '\n') {
        value += s_[pos_ + 1];
        pos_ += 2;
        keep = value.size();
        continue;
      }
      value += c;
      ++pos_;
      // Skipping the carriage return here drops it from CRLF files: "1\r" has length 2, but keep
      // stays 1.
      if (!is_blank(c) && c != '\r') keep = value.size();
    }
    value.resize(keep);
    skip_rest_of_line();
    return true;
  }

  bool entry() {
    skip_blanks();
    if (end_of_line()) return true;
    if (peek() == '#') {
      skip_rest_of_line();
      return true;
    }
    entry_line_ = line_;
    // The blank after the word is required, so export=1 still assigns a variable named export.
    if (s_.substr(pos_, 6) == "export" && pos_ + 6 < s_.size() && is_blank(s_[pos_ + 6])) {
      pos_ += 6;
      skip_blanks();
    }
    std::size_t start = pos_;
    while (!at_end() && is_key_char(peek())) ++pos_;
    if (pos_ == start) return fail("expected a variable name");
    std::string key(s_.substr(start, pos_ - start));
    skip_blanks();
    if (at_end() || peek() != '=') return fail("expected '=' after " + key);
    ++pos_;
    skip_blanks();

    std::string value;
    if (!at_end() && peek() == '\'') {
      if (!single_quoted(value)) return false;
    } else if (!at_end() && peek() == '"') {
      if (!double_quoted(value)) return false;
    } else {
      if (!unquoted(value)) return false;
      // An unquoted value has already consumed its line end, so the check for trailing text below
      // applies only to quoted ones.
      return record(std::move(key), std::move(value));
    }
    skip_blanks();
    if (!at_end() && peek() == '#') {
      skip_rest_of_line();
    } else if (!end_of_line()) {
      return fail("unexpected text after the closing quote");
    }
    return record(std::move(key), std::move(value));
  }

  bool record(std::string key, std::string value) {
    // Values end up in setenv as C strings, which would be cut short at a NUL.
    if (value.find('\0') != std::string::npos) return fail("NUL byte in the value of " + key);
    assigned_.emplace(key, value);  // the first assignment of a name is the one that counts
    out_.vars.emplace_back(std::move(key), std::move(value));
    return true;
  }

  std::string_view s_;
  const EnvLookup& env_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t entry_line_ = 1;  // where the assignment being read began
  std::map<std::string, std::string> assigned_;
  DotenvParse out_;
};

}  // namespace

DotenvParse parse_dotenv(std::string_view text, const EnvLookup& env) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // Text that is not UTF-8 is a read error at its line: what comes before it counts.
  std::optional<DotenvError> bad_bytes;
  std::size_t line_start = 0, line_no = 1;
  while (line_start < text.size()) {
    std::size_t nl = text.find('\n', line_start);
    std::size_t line_end = nl == std::string_view::npos ? text.size() : nl;
    if (!vorn_common::utf8::is_valid(text.substr(line_start, line_end - line_start))) {
      bad_bytes = DotenvError{line_no, "stream did not contain valid UTF-8"};
      text = text.substr(0, line_start);
      break;
    }
    line_start = line_end + 1;
    ++line_no;
  }
  DotenvParse out = Parser(text, env).run();
  // A parse error in the text before the bad bytes comes earlier in the file, so it takes
  // precedence.
  if (!out.error && bad_bytes) out.error = bad_bytes;
  return out;
}

// Goes from the start directory towards the root and returns the first regular file named .env,
// following symbolic links. Missing entries and non-regular ones are passed over.
std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start) {
  std::filesystem::path dir = start;
  for (;;) {
    const auto candidate = dir / ".env";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) return candidate;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return std::nullopt;  // e.g. a permission error ends the search
    }
    // The root is its own parent, and a relative path runs out of parents; either one ends the
    // loop.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

// A file that cannot be opened is ignored, and variables read before a syntax error are still
// applied. The overwrite flag matters for a name that is set to something env_text does not
// report, such as a value that is not UTF-8.
void load_env_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return;
  const auto env = process_env();
  const auto parsed = parse_dotenv(text.str(), env);
  for (const auto& [name, value] : parsed.vars) {
    if (env_text(env, name)) continue;  // the environment (or a nearer file) wins
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

void load_env_files(const std::optional<std::filesystem::path>& cwd, const std::optional<std::string>& home) {
  if (cwd) {
    if (auto found = find_env_file(*cwd)) load_env_file(*found);
  }
  if (home) load_env_file(std::filesystem::path(*home) / ".env");
}

void load_env_files() {
  std::optional<std::filesystem::path> cwd;
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  // When the current directory cannot be determined, cwd stays empty and only the home file is
  // loaded.
  if (!ec) cwd = here;
  load_env_files(cwd, env_text(process_env(), "HOME"));
}

}  // namespace vorn_compute_server::daemon
