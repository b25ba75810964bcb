/*
 * Keeps contexts by name, each with its domains, and in each domain the handlers by type and an
 * optional schema text. The functions can change things through a const ObjectServer because the
 * state sits behind its registry pointer. Locks are taken from the outside in: the registry's
 * mutex, the context's, then one of the domain's two; any new function must keep that order or it
 * can deadlock with these. A context must exist before its domains, and a domain before its schema
 * and handlers.
 */
#include "wexo/object_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace wexo {
namespace detail {

// Handlers and schema have a mutex each, so storing a schema does not hold up handler lookups.
// Both are used while the context's read lock is held, which keeps the entry from being swapped
// out meanwhile.
struct DomainEntry {
  mutable std::shared_mutex handlers_mutex;
  std::unordered_map<std::string, HandlerEntryRef> handlers;
  mutable std::shared_mutex schema_mutex;
  std::optional<std::string> schema;
};

// The mutex guards which entry a domain name leads to, not what the entry holds, so only
// register_domain takes it exclusively.
struct Context {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<DomainEntry>> domains;
};

// Only register_context takes this mutex exclusively; adding a domain or a handler needs it
// shared, since the map of contexts itself does not change.
struct Registry {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Context>> contexts;
};

}  // namespace detail

namespace {

using detail::Context;
using detail::DomainEntry;

// Reported under the Redis operation kind, so it displays as "Redis operation error: Context
// 'other' not found".
Error context_not_found(std::string_view context) {
  return Error::redis_operation(fmt::format("Context '{}' not found", context));
}
Error domain_not_found(std::string_view domain) {
  return Error::redis_operation(fmt::format("Domain '{}' not found", domain));
}

// The maps are keyed by std::string; these look up by view without a copy.
template <class Map>
auto find(const Map& map, std::string_view key) {
  return map.find(std::string(key));
}

// Runs fn(DomainEntry&) with the context map's and the context's read
// locks held; fn's result, or the lookup's error.
template <class F>
auto with_domain(const ObjectServer& server, std::string_view context, std::string_view domain, F&& fn)
    -> decltype(fn(std::declval<DomainEntry&>())) {
  // fn must return a tl::expected with Error, as the lookup errors are returned as its type. It
  // runs under both read locks, so it must not call register_context or register_domain, which may
  // wait for one of them exclusively.
  const auto& reg = server.registry();
  std::shared_lock map_lock(reg.mutex);
  auto c = find(reg.contexts, context);
  if (c == reg.contexts.end()) return tl::make_unexpected(context_not_found(context));
  std::shared_lock context_lock(c->second->mutex);
  auto d = find(c->second->domains, domain);
  if (d == c->second->domains.end()) return tl::make_unexpected(domain_not_found(domain));
  return fn(*d->second);
}

}  // namespace

ObjectServer::ObjectServer() : registry_(std::make_shared<detail::Registry>()) {}

ObjectServer new_object_server() { return ObjectServer{}; }

void register_context(const ObjectServer& server, std::string_view context) {
  auto& reg = server.registry();
  std::unique_lock lock(reg.mutex);
  // try_emplace leaves a known context and its domains alone and drops the Context made for this
  // call. Assigning here would wipe the domains on a second registration.
  reg.contexts.try_emplace(std::string(context), std::make_shared<Context>());
}

tl::expected<void, Error> register_domain(const ObjectServer& server, std::string_view context,
                                          std::string_view domain) {
  const auto& reg = server.registry();
  std::shared_lock map_lock(reg.mutex);
  auto c = find(reg.contexts, context);
  if (c == reg.contexts.end()) return tl::make_unexpected(context_not_found(context));
  // Made before the exclusive lock is taken, so that readers of the context wait only for the
  // swap.
  auto fresh = std::make_shared<DomainEntry>();
  std::shared_ptr<DomainEntry> replaced;  // released after the lock
  {
    std::unique_lock context_lock(c->second->mutex);
    auto& slot = c->second->domains[std::string(domain)];
    // For a new name the slot is null, and so is what it gives back. For a known one the swap
    // takes away handlers and schema together: a domain registered again starts empty.
    replaced = std::exchange(slot, std::move(fresh));
  }
  return {};
}

tl::expected<void, Error> set_domain_schema(const ObjectServer& server, std::string_view context,
                                            std::string_view domain, std::string schema_text) {
  return with_domain(server, context, domain, [&](DomainEntry& d) -> tl::expected<void, Error> {
    // Exclusive for this domain's schema alone; the context stays read-locked, so lookups in it go
    // on.
    std::unique_lock lock(d.schema_mutex);
    d.schema = std::move(schema_text);
    return {};
  });
}

tl::expected<void, Error> register_handler(const ObjectServer& server, std::string_view context,
                                           std::string_view domain, std::string_view type,
                                           std::unique_ptr<DomainHandler> handler) {
  HandlerEntryRef replaced;  // released after the locks
  auto r = with_domain(server, context, domain, [&](DomainEntry& d) -> tl::expected<void, Error> {
    auto entry = std::make_shared<HandlerEntry>(std::move(handler));
    std::unique_lock lock(d.handlers_mutex);
    // A type registered twice keeps the later handler; a reference handed out earlier still holds
    // the old entry.
    auto& slot = d.handlers[std::string(type)];
    replaced = std::exchange(slot, std::move(entry));
    return {};
  });
  return r;
}

tl::expected<std::vector<std::string>, Error> resolve_context(const ObjectServer& server, std::string_view context) {
  const auto& reg = server.registry();
  std::shared_lock map_lock(reg.mutex);
  auto c = find(reg.contexts, context);
  if (c == reg.contexts.end()) return tl::make_unexpected(context_not_found(context));
  std::vector<std::string> names;
  {
    std::shared_lock context_lock(c->second->mutex);
    names.reserve(c->second->domains.size());
    for (const auto& [name, _] : c->second->domains) names.push_back(name);
  }
  // The map has no order of its own, so names are sorted by their bytes: "Cloud" comes before "a",
  // as 'C' is 0x43 and 'a' is 0x61.
  std::sort(names.begin(), names.end());
  return names;
}

tl::expected<HandlerEntryRef, Error> resolve_type_handler(const ObjectServer& server, std::string_view context,
                                                          std::string_view domain, std::string_view type) {
  return with_domain(server, context, domain, [&](DomainEntry& d) -> tl::expected<HandlerEntryRef, Error> {
    std::shared_lock lock(d.handlers_mutex);
    auto h = find(d.handlers, type);
    if (h == d.handlers.end()) {
      return tl::make_unexpected(Error::unknown_type(fmt::format("Type '{}' not found in domain", type)));
    }
    // The caller gets its own reference, which stays valid once the locks are gone and even if the
    // handler is replaced.
    return h->second;
  });
}

tl::expected<HandlerEntryRef, Error> resolve_domain_handler(const ObjectServer& server, std::string_view context,
                                                            std::string_view domain) {
  return with_domain(server, context, domain, [&](DomainEntry& d) -> tl::expected<HandlerEntryRef, Error> {
    std::shared_lock lock(d.handlers_mutex);
    if (d.handlers.empty()) {
      return tl::make_unexpected(Error::redis_operation(fmt::format("No handlers registered in domain '{}'", domain)));
    }
    // Whichever entry the unordered map has first; callers must not count on it being a particular
    // type.
    return d.handlers.begin()->second;
  });
}

// Each step takes and drops its own locks, so other threads can see the domain before all its
// handlers are in. A failing step ends the call and leaves what was registered before it in place.
tl::expected<void, Error> register_domain_handlers(
    const ObjectServer& server, std::string_view context, std::string_view domain, std::string schema_text,
    std::vector<std::pair<std::string, std::unique_ptr<DomainHandler>>> handlers) {
  register_context(server, context);
  (void)register_domain(server, context, domain);
  // Also stands in for the unchecked result above: had the domain not been made, this fails with
  // the same kind of lookup error.
  if (auto r = set_domain_schema(server, context, domain, std::move(schema_text)); !r) return r;
  for (auto& [type, handler] : handlers) {
    if (auto r = register_handler(server, context, domain, type, std::move(handler)); !r) return r;
  }
  return {};
}

bool has_context(const ObjectServer& server, std::string_view context) {
  const auto& reg = server.registry();
  std::shared_lock lock(reg.mutex);
  return find(reg.contexts, context) != reg.contexts.end();
}

// The view given to fn is valid only during the call, and fn must not set this domain's schema,
// since the read lock is still held. False means the context or domain is unknown and fn was not
// called; a domain without a schema gives true and nullopt, which differs from an empty text.
bool with_domain_schema(const ObjectServer& server, std::string_view context, std::string_view domain,
                        const std::function<void(std::optional<std::string_view>)>& fn) {
  auto r = with_domain(server, context, domain, [&](DomainEntry& d) -> tl::expected<void, Error> {
    std::shared_lock lock(d.schema_mutex);
    if (d.schema) {
      fn(std::string_view(*d.schema));
    } else {
      fn(std::nullopt);
    }
    return {};
  });
  return r.has_value();
}

}  // namespace wexo
