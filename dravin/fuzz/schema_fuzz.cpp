// Feeds arbitrary bytes to the schema tokenizer and parser. Besides the
// sanitizers' checks it holds the library to its contract: a token list ends
// with exactly one end of input, an error's position lies inside the text,
// and parsing is deterministic.
#include <dravin/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto tokens = dravin::tokenize_schema(text);
  if (tokens) {
    if (tokens->empty() || tokens->back().kind != dravin::TokenKind::EndOfInput) std::abort();
    for (std::size_t i = 0; i + 1 < tokens->size(); ++i) {
      if ((*tokens)[i].kind == dravin::TokenKind::EndOfInput) std::abort();
    }
  } else {
    const auto& e = tokens.error();
    if (e.line == 0 || e.column == 0 || e.line > size + 1 || e.column > size + 1) std::abort();
    (void)dravin::schema_error_display(e);
  }

  const auto first = dravin::parse_schema_text(text);
  const auto second = dravin::parse_schema_text(text);
  if (first.has_value() != second.has_value()) std::abort();
  if (first) {
    if (!(*first == *second)) std::abort();
  } else {
    if (!(first.error() == second.error())) std::abort();
    (void)dravin::schema_error_display(first.error());
  }
  return 0;
}
