// A text read piece by piece, and how a request hands such a text to the
// server that answers it.
//
// Some answers are large and come from a file a guest writes (a VM's
// console). Held whole, each costs the daemon its size for as long as its
// caller takes to read it. A `TextSource` instead yields the text a piece at
// a time, so that the server writes it to the connection as fast as the
// caller reads and holds one piece at a time.
//
// `StreamedResult` is the hand-over: while the object server dispatches a
// request on a pool thread, `StreamedResult::current()` is that request's
// slot (null elsewhere, for instance in a test that calls a handler
// directly). A handler that `offer`s a source there answers its result as
// the empty string; the server then writes the source's text in its place,
// as the JSON string the result would have been. A source the server does
// not use (the request failed after all) is destroyed, which gives back
// whatever it holds.
//
// Thread-safety: a source is used by one thread at a time. `StreamedResult`
// members may be called from any thread at once.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

namespace vorn_common {

class TextSource {
 public:
  // The least room `read` may be given: a piece always ends on a whole
  // character, and some texts begin with a line of their own.
  static constexpr std::size_t kMinRoom = 256;

  virtual ~TextSource() = default;

  // Writes the text's next piece to `out` (at most `room` bytes, `room` at
  // least `kMinRoom`) and answers its size; 0 once the text has ended. Every
  // piece is well-formed UTF-8 on its own. A failure ends the text. May
  // block on a file: call it on the blocking pool.
  [[nodiscard]] virtual tl::expected<std::size_t, std::error_code> read(char* out, std::size_t room) = 0;
};

// The whole text of a source, for callers that answer with a string.
[[nodiscard]] tl::expected<std::string, std::error_code> read_all(TextSource& source);

// A text held in memory, handed out in pieces that end on whole characters.
// The text must be well-formed UTF-8.
class StringSource : public TextSource {
 public:
  explicit StringSource(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] tl::expected<std::size_t, std::error_code> read(char* out, std::size_t room) override;

 private:
  std::string text_;
  std::size_t at_ = 0;
};

class StreamedResult {
 public:
  // Takes the source of the request's result; an earlier offer is dropped.
  void offer(std::unique_ptr<TextSource> source);
  // The source offered, if any, leaving the slot empty.
  [[nodiscard]] std::unique_ptr<TextSource> take();

  class Scope {
   public:
    explicit Scope(StreamedResult* slot);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    StreamedResult* previous_;
  };
  // The calling thread's current slot; null outside any `Scope`.
  [[nodiscard]] static StreamedResult* current() noexcept;

 private:
  std::mutex mutex_;
  std::unique_ptr<TextSource> source_;
};

}  // namespace vorn_common
