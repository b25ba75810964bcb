// The object server's registry: named contexts; in each, named domains; in
// each domain an optional schema text and a map from record-type name to a
// handler entry wrapping one `DomainHandler`.
//
// `ObjectServer` is a cheap handle: copies share one registry. Names are
// exact byte strings (no case folding, no trimming); registered type names
// are lowercase and the dispatcher lowercases before it asks.
//
// Errors (as `wexo::Error`):
//   RedisOperation "Context '<context>' not found"
//   RedisOperation "Domain '<domain>' not found"
//   RedisOperation "No handlers registered in domain '<domain>'"
//   UnknownType    "Type '<type>' not found in domain"
//
// Locking: four levels, each with its own reader-writer lock (context map,
// context, a domain's handler map and its schema slot, handler entry), always
// taken from the outside in and released from the inside out; a lookup hands
// out a shared reference to a handler entry and releases every registry lock
// before the caller takes the entry's own lock. Registration takes write
// locks and is meant for start-up, before any socket is bound; lookups take
// read locks only and run concurrently. All functions are thread-safe and may
// block only on these locks.
//
// Nothing removes a context, domain or type. Registering a domain again
// empties it; registering a type again replaces its handler (references
// handed out earlier stay usable).
#pragma once

#include "wexo/domain_handler.hpp"
#include "wexo/error.hpp"

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wexo {

class HandlerEntry {
 public:
  explicit HandlerEntry(std::unique_ptr<DomainHandler> handler) : handler_(std::move(handler)) {}

  // Calls fn(const DomainHandler&) under the entry's read lock.
  template <class F>
  decltype(auto) with_read(F&& fn) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(fn)(static_cast<const DomainHandler&>(*handler_));
  }
  // Calls fn(DomainHandler&) under the entry's write lock.
  template <class F>
  decltype(auto) with_write(F&& fn) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(fn)(*handler_);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unique_ptr<DomainHandler> handler_;
};

using HandlerEntryRef = std::shared_ptr<HandlerEntry>;

namespace detail {
struct Registry;
}

class ObjectServer {
 public:
  // An empty registry.
  ObjectServer();

  // The shared registry, for the functions below.
  [[nodiscard]] detail::Registry& registry() const noexcept { return *registry_; }

 private:
  std::shared_ptr<detail::Registry> registry_;
};

[[nodiscard]] ObjectServer new_object_server();

// Adds an empty context; an existing one is left as it is.
void register_context(const ObjectServer& server, std::string_view context);
[[nodiscard]] tl::expected<void, Error> register_domain(const ObjectServer& server, std::string_view context,
                                                        std::string_view domain);
[[nodiscard]] tl::expected<void, Error> set_domain_schema(const ObjectServer& server, std::string_view context,
                                                          std::string_view domain, std::string schema_text);
// The handler is dropped when the context or domain is missing.
[[nodiscard]] tl::expected<void, Error> register_handler(const ObjectServer& server, std::string_view context,
                                                         std::string_view domain, std::string_view type,
                                                         std::unique_ptr<DomainHandler> handler);

// The context's domain names in ascending byte order.
[[nodiscard]] tl::expected<std::vector<std::string>, Error> resolve_context(const ObjectServer& server,
                                                                            std::string_view context);
[[nodiscard]] tl::expected<HandlerEntryRef, Error> resolve_type_handler(const ObjectServer& server,
                                                                        std::string_view context,
                                                                        std::string_view domain, std::string_view type);
// Some handler entry of the domain (which one is not defined).
[[nodiscard]] tl::expected<HandlerEntryRef, Error> resolve_domain_handler(const ObjectServer& server,
                                                                          std::string_view context,
                                                                          std::string_view domain);

// The registration steps of start-up for one domain: registers the context
// (kept if present), the domain (its outcome not looked at), its schema
// text, then each handler in the given order. The first failure of the
// schema or handler steps is returned; handlers registered before it stay.
// The daemon's `start_object_server` builds its handlers and calls this.
[[nodiscard]] tl::expected<void, Error> register_domain_handlers(
    const ObjectServer& server, std::string_view context, std::string_view domain, std::string schema_text,
    std::vector<std::pair<std::string, std::unique_ptr<DomainHandler>>> handlers);

// Whether a context of that name is registered (read lock of the context map).
[[nodiscard]] bool has_context(const ObjectServer& server, std::string_view context);

// Calls fn(schema text or nullopt) while the read locks of the context map,
// the context and the domain's schema slot are held. False, without calling
// fn, when the context or the domain is missing.
bool with_domain_schema(const ObjectServer& server, std::string_view context, std::string_view domain,
                        const std::function<void(std::optional<std::string_view>)>& fn);

}  // namespace wexo
