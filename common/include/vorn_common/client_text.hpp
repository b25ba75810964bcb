// The one door for client text that the daemon reads again after the
// request line: a record's TOML, a key list, an object operation's argument,
// and any later text a request carries inside a string.
//
// Before a reader builds anything of such a text, `admit` scans it once, in
// time linear in its length and without making anything, for what the read
// would build: its nesting depth (arrays, objects, tables, and the tables a
// dotted key or table header makes), the parts of its longest dotted key or
// table header, and its items (values, members, keys). A text beyond its
// reader's `Bounds` is refused with an error that names the limit. So no
// reader, converter or destructor of the tree (toml++ and our converters
// recurse on tables; freeing a tree recurses as deep as it nests) ever goes
// deeper than the bound (twice the bound for TOML, where each part of a
// table header may be an array of tables and a table), whatever the client
// sent.
//
// Then what the read will hold (`read_charge`: the reader's cost for every
// item, the strings' bytes) is taken from the allowance of the request the
// calling thread serves (`Allowance::current()`, set by the server around a
// request's dispatch and held until its reply is made); a text that does not
// fit is refused. Outside any request (start-up, tests) nothing is charged.
// The record text of an object's `set` is charged by the server from the
// request alone, before dispatch; its reader admits it `Prepaid`.
//
// A request whose caller has hung up (`caller_gone`, the request's cancel
// token) is refused at the door, and readers that work on after reading ask
// again before each further step.
//
// Thread-safety: the functions are pure apart from the allowance, whose
// implementation must be thread-safe; `Allowance::Scope` is per thread.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn_common::client_text {

enum class Syntax : std::uint8_t { Json, Toml };

struct Bounds {
  std::size_t depth = 128;       // nesting levels, a key's tables included
  std::size_t key_parts = 128;   // parts of one dotted key or table header
  std::size_t items = 1U << 22;  // values, members and keys
};

// What a reader is and what it builds: its syntax, its bounds, and what one
// item of its tree holds at most (its node, its place in its container and
// the container's growth), beside the strings' bytes.
struct Reader {
  const char* name;  // "key list", "record text", ... (for the charge's refusal)
  Syntax syntax;
  Bounds bounds;
  std::size_t item_cost;
  // How many times the strings' bytes are held at once (the text itself not
  // counted: the request holds it already).
  std::size_t string_copies = 2;
};

// What a scan found.
struct Shape {
  std::size_t depth = 0;
  std::size_t key_parts = 0;
  std::size_t items = 0;
  std::size_t string_bytes = 0;  // inside strings and keys, quotes included
};

// One linear scan of `text` against `bounds`: its shape, or the refusal
// ("... the limit of <n> ... at line <l> column <c>").
[[nodiscard]] tl::expected<Shape, std::string> scan(Syntax syntax, std::string_view text, const Bounds& bounds);

// What `reader` holds at most while it reads a text of `shape`.
[[nodiscard]] std::size_t read_charge(const Reader& reader, const Shape& shape);

// The memory of the request the calling thread serves.
class Allowance {
 public:
  virtual ~Allowance() = default;
  // Takes `bytes` until the request's reply is made; false when they do not
  // fit (nothing taken).
  [[nodiscard]] virtual bool take(std::size_t bytes) = 0;

  class Scope {
   public:
    explicit Scope(Allowance* allowance);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Allowance* previous_;
  };
  // The calling thread's; null outside any `Scope`.
  [[nodiscard]] static Allowance* current() noexcept;
};

enum class Charge : std::uint8_t { Read, Prepaid };

// The door: the caller still there, the text within `reader`'s bounds, and
// its read charged (unless `Prepaid`); the refusal's text otherwise.
[[nodiscard]] tl::expected<Shape, std::string> admit(const Reader& reader, std::string_view text,
                                                     Charge charge = Charge::Read);

// Whether the caller of the request the calling thread serves has gone.
[[nodiscard]] bool caller_gone();
inline constexpr std::string_view kCallerGone = "the caller has gone away";

}  // namespace vorn_common::client_text
