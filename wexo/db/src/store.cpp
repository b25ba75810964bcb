/*
 * Stores compute nodes, slices, SSH key stores and VMs as one file per object below a root
 * directory, and hands out the ids that name those files. open_object_store clears leftovers,
 * prepares the settings and counter in .meta, and builds a CloudDomain whose four TypeStores share
 * that root. db_set draws an id from allocate_sid when the object has none and then writes
 * atomically; reads and deletes rebuild the same path from a sid text. One domain mutex serialises
 * allocation, while each TypeStore guards its own copy of the settings with a separate lock.
 */
#include "wexo/db/store.hpp"

#include "wexo/db/text.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>
#include <vorn_compute_server/cloud/compute_schema.hpp>

#include <dravin/error.hpp>
#include <pelto/canonical.hpp>
#include <dravin/parser.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <fmt/format.h>

namespace wexo {
namespace {

namespace cloud = vorn_compute_server::cloud;

constexpr std::string_view kLogTarget = "wexo::db";
constexpr std::string_view kObjectSuffix = ".pelto";
constexpr std::uint64_t kMaxContributor = 998;
// Powers of 36 are the first ids that no longer fit in 4, 5 and 6 base-36 digits; the last one is
// the hard end of the id range.
constexpr std::uint64_t k36Pow4 = 1'679'616;
constexpr std::uint64_t k36Pow5 = 60'466'176;
constexpr std::uint64_t k36Pow6 = 2'176'782'336;
// Directories and files are private to the daemon: VM records hold secrets.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Must be called directly after the failing call, because later library calls may change errno.
std::error_code errno_code() { return {errno, std::generic_category()}; }

// "Can be examined": stat succeeds, following symbolic links.
bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  // Any stat failure reads as absent, a dangling link included, whereas taken_by_any_type counts
  // such a link as present.
  return ::stat(path.c_str(), &st) == 0;
}

std::filesystem::path meta_dir(const std::filesystem::path& root) { return root / ".meta"; }
std::filesystem::path config_path(const std::filesystem::path& root) { return meta_dir(root) / "config"; }
// The file name is the contributor number in decimal, so contributor 0 counts in .meta/0.
std::filesystem::path counter_path(const std::filesystem::path& root, std::uint16_t contributor) {
  return meta_dir(root) / std::to_string(contributor);
}

// Both the name check in taken_by_any_type and the clearing of temporaries walk this list. A
// stored type left out of it could have its objects' ids handed out again.
constexpr std::string_view kTypeDirectories[] = {
    StoredRecord<cloud::ComputeNode>::directory, StoredRecord<cloud::Slice>::directory,
    StoredRecord<cloud::SshKeyStore>::directory, StoredRecord<cloud::Vm>::directory};

// ---- root expansion -------------------------------------------------------

tl::expected<std::filesystem::path, DbError> home_directory() {
  // A non-empty HOME wins; the password database is asked only when it is unset or empty.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no fixed limit, and 16384 bytes are used then.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r also returns 0 when there is no entry for the user, so `found` has to be checked as
  // well. pw_dir points into `buf`, and the returned path copies it before `buf` goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return tl::make_unexpected(DbError::home_dir_not_found());
}

// Only "~" and a leading "~/" are expanded: with HOME=/home/u, "~/db" becomes /home/u/db, while
// "~other/db" stays as written.
tl::expected<std::filesystem::path, DbError> expand_root(std::string_view root) {
  if (root == "~") return home_directory();
  if (root.starts_with("~/")) {
    auto home = home_directory();
    if (!home) return home;
    // Two characters are dropped, because a remainder such as "/db" would be an absolute path and
    // operator/ would then discard the home directory.
    return *home / std::filesystem::path(root.substr(2));
  }
  return std::filesystem::path(root);
}

// ---- counter file ---------------------------------------------------------

// Surrounding white space is ignored; the rest is an unsigned 64-bit decimal
// number with at most one leading '+'.
std::optional<std::uint64_t> parse_counter(std::string_view text) {
  text = db::trim_whitespace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is refused just like an empty file.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tests for overflow before multiplying. For 18446744073709551615 the last step has value
    // 1844674407370955161 and digit 5, and the limit equals the value, so it passes; with a final
    // 6 the limit drops by one and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Gives the fewest digits used for an id, never below 4. It expects an id below 36^6, which
// allocate_sid checks first.
std::uint64_t natural_width(std::uint64_t id) {
  if (id < k36Pow4) return 4;
  if (id < k36Pow5) return 5;
  return 6;
}

// Looks in the directories of all types, not just the one being written, so that a new id is
// unique across the whole root.
bool taken_by_any_type(const std::filesystem::path& root, const std::string& name) {
  for (auto dir : kTypeDirectories) {
    struct stat st {};
    // lstat: even a dangling link occupies the name.
    if (::lstat((root / dir / name).c_str(), &st) == 0) return true;
  }
  return false;
}

// Hands out the next id. Runs entirely under the domain's allocation mutex.
tl::expected<Sid, DbError> allocate_sid(const CloudDomain& domain, TypeStore& store) {
  // The stores of a domain share one root and, as opened here, contributor 0, and so one counter
  // file. That is why the lock belongs to the domain: with a lock per store, two types could read
  // the same k and hand out the same id.
  std::lock_guard allocation(domain.allocation_mutex());
  const std::uint16_t c = store.contributor();
  const auto counter_file = counter_path(store.root(), c);

  // A missing counter file means that counting starts at 0. Any other read failure stops the
  // allocation, since guessing a start could repeat ids.
  std::uint64_t k = 0;
  if (auto text = vorn_common::read_file(counter_file, store.file_system()); text) {
    auto parsed = parse_counter(*text);
    if (!parsed) return tl::make_unexpected(DbError::invalid_name(SidError::invalid_counter_file(c).display()));
    k = *parsed;
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    return tl::make_unexpected(DbError::io(text.error()));
  }

  auto settings = store.settings();
  if (!settings) return tl::make_unexpected(settings.error());
  // With n = 0 the product n*k would stay 0, and the loop below would try the same taken id
  // forever.
  const std::uint64_t n = settings->num_contributors == 0 ? 1 : settings->num_contributors;
  const std::uint64_t min_length = settings->min_length;

  if (c > kMaxContributor) {
    return tl::make_unexpected(DbError::invalid_name(SidError::contributor_id_too_large(c).display()));
  }

  Sid sid;
  std::uint64_t nat = 0;
  // Contributors take interleaved ids: with n = 3, contributor 1 gets 2, 5, 8 for k = 0, 1, 2. The
  // added 1 keeps id 0 unused, which db_set relies on as the mark of an object without an id.
  for (;;) {
    // id = c + n*k + 1 without wrapping; anything at or beyond 36^6 is out.
    std::uint64_t id = 0;
    const bool wrapped = __builtin_mul_overflow(n, k, &id) || __builtin_add_overflow(id, std::uint64_t{c}, &id) ||
                         __builtin_add_overflow(id, std::uint64_t{1}, &id);
    if (wrapped) {
      // The text shows the true value, which exceeds 64 bits only in theory
      // (k near 2^64); print the saturated value then.
      return tl::make_unexpected(
          DbError::invalid_name(SidError::global_id_overflow(std::numeric_limits<std::uint64_t>::max()).display()));
    }
    if (id >= k36Pow6) return tl::make_unexpected(DbError::invalid_name(SidError::global_id_overflow(id).display()));
    nat = natural_width(id);
    // The width is the larger of the natural and the configured one, capped at 6. Id 10 with
    // min_length 5 gets width 5, and a min_length of 9 still gives 6.
    sid = Sid{id, std::min<std::uint64_t>(std::max(nat, min_length), 6)};
    // An object stored under an explicit sid may already bear this name;
    // handing the id out again would overwrite it.
    if (!taken_by_any_type(store.root(), sid_encode_base36(sid.value, sid.width) + std::string(kObjectSuffix))) break;
    ++k;
  }

  // The counter is saved before the id is returned, so a later failure in db_set leaves a gap but
  // does not repeat the id. k + 1 cannot wrap, as k is below 36^6 here.
  if (auto w = vorn_common::write_file_atomic(counter_file, std::to_string(k + 1), kFileMode, store.file_system());
      !w) {
    return tl::make_unexpected(DbError::io(w.error()));
  }
  // Once ids outgrow the configured width, the setting follows. With min_length 4, id 1,679,616
  // needs five digits and raises it to 5, so later small ids also get width 5.
  if (nat > min_length) {
    if (auto g = store.grow_min_length(nat); !g) return tl::make_unexpected(g.error());
  }
  return sid;
}

// ---- opening --------------------------------------------------------------

tl::expected<DbConfig, DbError> open_type_store(const std::filesystem::path& root, std::uint16_t contributor,
                                                vorn_common::FileSystem& fs) {
  if (auto r = vorn_common::make_directories(meta_dir(root), kDirMode); !r)
    return tl::make_unexpected(DbError::io(r.error()));

  // These values stand when no config file exists. The 0 contributors become 1 further down, so a
  // new root is written with 1 and 4.
  DbConfig config{0, 4};
  const auto config_file = config_path(root);
  std::optional<std::string> stored_text;
  if (path_exists(config_file)) {
    auto text = vorn_common::read_file(config_file, fs);
    if (!text) return tl::make_unexpected(DbError::io(text.error()));
    auto parsed = db_config_from_toml(*text);
    if (!parsed) return tl::make_unexpected(db_error_from_toml_de(parsed.error()));
    config = *parsed;
    stored_text = std::move(*text);
  }

  const auto counter_file = counter_path(root, contributor);
  // An existing counter is left alone, because writing "0" over it would start the search for free
  // ids from the beginning.
  if (!path_exists(counter_file)) {
    if (auto w = vorn_common::write_file_atomic(counter_file, "0", kFileMode, fs); !w) {
      return tl::make_unexpected(DbError::io(w.error()));
    }
  }

  if (config.num_contributors == 0) config.num_contributors = 1;
  auto text = db_config_to_toml(config);
  if (!text) return tl::make_unexpected(db_error_from_toml_ser(text.error()));
  // Rewriting an unchanged config would only make a full disk fatal: the
  // daemon could then not start to serve the deletes that free space.
  if (stored_text != *text) {
    if (auto w = vorn_common::write_file_atomic(config_file, *text, kFileMode, fs); !w) {
      return tl::make_unexpected(DbError::io(w.error()));
    }
  }
  return config;
}

// Temporary files of atomic writes that a crash interrupted would otherwise
// pile up. Nothing writes while the store opens, so every one is a leftover.
void remove_leftover_temporaries(const std::filesystem::path& root, vorn_common::FileSystem& fs) {
  auto clear = [&](const std::filesystem::path& dir) {
    // A failure is only logged, so leftovers that cannot be removed do not keep the store from
    // opening.
    auto removed = vorn_common::remove_atomic_temporaries(dir, vorn_common::TempName::Hidden, fs);
    if (!removed) {
      vorn_common::log::warn(kLogTarget, "removing leftover temporary files in {} failed: {}", dir.string(),
                             removed.error().message());
    } else if (*removed > 0) {
      vorn_common::log::info(kLogTarget, "removed {} leftover temporary files in {}", *removed, dir.string());
    }
  };
  clear(meta_dir(root));
  // A type that was never written has no directory yet, as db_set creates it on the first write.
  for (auto dir : kTypeDirectories) clear(root / dir);
}

}  // namespace

// ---- TypeStore ------------------------------------------------------------

TypeStore::TypeStore(std::filesystem::path root, DbConfig config, std::uint16_t contributor,
                     vorn_common::FileSystem& fs)
    : root_(std::move(root)), config_(config), contributor_(contributor), fs_(fs) {}

// Returns a copy made under the shared lock, so the caller can go on using it without holding the
// lock.
tl::expected<DbConfig, DbError> TypeStore::settings() const {
  std::shared_lock lock(mutex_);
  if (poisoned_.load()) return tl::make_unexpected(config_lock_poisoned());
  return config_;
}

// Changes the cached width and the config file under the exclusive lock, so readers in settings()
// do not see the change half-way. allocate_sid calls it with a width above the one it has just
// read.
tl::expected<void, DbError> TypeStore::grow_min_length(std::uint64_t width) {
  std::unique_lock lock(mutex_);
  if (poisoned_.load()) return tl::make_unexpected(config_lock_poisoned());
  try {
    config_.min_length = width;
    auto text = db_config_to_toml(config_);
    if (!text) return tl::make_unexpected(db_error_from_toml_ser(text.error()));
    if (auto w = vorn_common::write_file_atomic(config_path(root_), *text, kFileMode, fs_); !w) {
      return tl::make_unexpected(DbError::io(w.error()));
    }
    return {};
  } catch (...) {
    // An update abandoned half-way leaves the settings in doubt for good.
    poisoned_.store(true);
    return tl::make_unexpected(config_lock_poisoned());
  }
}

// ---- CloudDomain ----------------------------------------------------------

CloudDomain::CloudDomain(std::string root_text, dravin::Schema parsed_schema,
                         const std::filesystem::path& expanded_root, const DbConfig (&configs)[4],
                         vorn_common::FileSystem& fs)
    : root(std::move(root_text)),
      schema(std::move(parsed_schema)),
      compute_node(expanded_root, configs[0], 0, fs),
      slice(expanded_root, configs[1], 0, fs),
      ssh_key_store(expanded_root, configs[2], 0, fs),
      vm(expanded_root, configs[3], 0, fs) {}

tl::expected<std::shared_ptr<CloudDomain>, OpenStoreError> open_object_store(std::string_view root,
                                                                             vorn_common::FileSystem& fs) {
  // The schema is parsed before anything on disk is touched, so a bad schema leaves the root as it
  // was.
  auto schema = dravin::parse_schema_text(cloud::compute_schema_text());
  if (!schema) return tl::make_unexpected(OpenStoreError::schema(dravin::schema_error_display(schema.error())));

  // First, so that on a full disk the space they hold is free again.
  if (auto r = expand_root(root); r) remove_leftover_temporaries(*r, fs);

  std::filesystem::path expanded;
  DbConfig configs[4];
  // The passes prepare the same root once per type. The first may write the config; the later ones
  // read that text back, find it equal and write nothing. A failed expansion of the root, which
  // the clearing step above passes over, is reported here.
  for (auto& config : configs) {
    auto r = expand_root(root);
    if (!r) return tl::make_unexpected(OpenStoreError(r.error()));
    expanded = std::move(*r);
    auto opened = open_type_store(expanded, 0, fs);
    if (!opened) return tl::make_unexpected(OpenStoreError(opened.error()));
    config = *opened;
  }
  try {
    return std::make_shared<CloudDomain>(std::string(root), std::move(*schema), expanded, configs, fs);
  } catch (const std::exception& e) {
    return tl::make_unexpected(
        OpenStoreError(DbError::io(std::make_error_code(std::errc::not_enough_memory), e.what())));
  }
}

// ---- per-type operations --------------------------------------------------

template <class R>
std::filesystem::path object_path(const std::filesystem::path& root, const Sid& sid) {
  // The name comes from the parsed sid and not from the caller's text, so db_set, db_get and
  // db_delete arrive at the same file for the same sid.
  std::string name = sid_encode_base36(sid.value, sid.width);
  name += kObjectSuffix;
  return root / StoredRecord<R>::directory / name;
}

// Writes the object and returns its sid text. An object that already carries a sid keeps it and
// replaces any file stored under it; one with value 0 gets a new sid, which is also set in the
// caller's object.
template <class R>
tl::expected<std::string, DbError> db_set(CloudDomain& domain, R& object) {
  TypeStore& store = domain.*StoredRecord<R>::store;
  if (object.sid.value == 0) {
    auto sid = allocate_sid(domain, store);
    if (!sid) return tl::make_unexpected(sid.error());
    object.sid = *sid;
  }
  if (auto r = vorn_common::make_directories(store.root() / StoredRecord<R>::directory, kDirMode); !r) {
    return tl::make_unexpected(DbError::io(r.error()));
  }
  const auto path = object_path<R>(store.root(), object.sid);
  // Encoding comes after the sid is set, so the record is encoded with its final id, and an
  // encoding failure leaves any stored file as it was.
  auto text = StoredRecord<R>::encode(object);
  if (!text) return tl::make_unexpected(DbError::serialization(text.error().display()));
  if (auto w = vorn_common::write_file_atomic(path, *text, kFileMode, store.file_system()); !w) {
    return tl::make_unexpected(DbError::io(w.error()));
  }
  return sid_encode_base36(object.sid.value, object.sid.width);
}

// Returns one object, keeping three outcomes apart: a malformed sid text is a sid error, an absent
// file is "not found", and a file that cannot be read or decoded is an io or deserialization
// error.
template <class R>
tl::expected<R, DbLoadError> db_get(const CloudDomain& domain, std::string_view sid_text) {
  auto sid = sid_parse(sid_text);
  if (!sid) return tl::make_unexpected(DbLoadError(sid.error()));
  const TypeStore& store = domain.*StoredRecord<R>::store;
  const auto path = object_path<R>(store.root(), *sid);
  if (!path_exists(path)) return tl::make_unexpected(DbLoadError(DbError::not_found(std::string(sid_text))));
  auto text = vorn_common::read_file(path, store.file_system());
  if (!text) {
    // Deleted since the look above: as missing as if it had never been.
    if (text.error() == std::errc::no_such_file_or_directory) {
      return tl::make_unexpected(DbLoadError(DbError::not_found(std::string(sid_text))));
    }
    return tl::make_unexpected(DbLoadError(DbError::io(text.error())));
  }
  if (!pelto::is_valid_utf8(*text)) {
    return tl::make_unexpected(DbLoadError(
        DbError::io(std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8")));
  }
  auto record = StoredRecord<R>::decode(*text);
  if (!record) return tl::make_unexpected(DbLoadError(DbError::deserialization(record.error().display())));
  // Only the returned copy loses the secret; the file on disk keeps it. The context belongs to the
  // current thread, so a scope opened on another thread does not count.
  if constexpr (std::is_same_v<R, cloud::Vm>) {
    // Only the compute service, which sets a caller context around its own
    // reads, may see a VM's secret.
    if (current_caller_context().empty()) record->secret.reset();
  }
  return std::move(*record);
}

namespace {

// The sid texts of the entries "<sid>.pelto" of `stream`, in directory order,
// appended to `sids`; the errno of a failed read (0 when none), after which
// `sids` holds only part of the listing. Closes `stream`.
int read_listing(DIR* stream, std::vector<std::string>& sids) {
  int error = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and errno tells them apart only if it
    // was cleared before the call.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    // A name that is not UTF-8 can never pass the sid check, which admits
    // only [0-9a-z], so no lossy conversion is needed before it.
    std::string_view name(entry->d_name);
    if (name.size() < kObjectSuffix.size() || !name.ends_with(kObjectSuffix)) continue;
    name.remove_suffix(kObjectSuffix.size());
    auto sid = sid_parse(name);
    if (!sid) continue;
    // The sid is encoded again from its parsed form, so the listing has the same form that db_set
    // returns.
    sids.push_back(sid_encode_base36(sid->value, sid->width));
  }
  ::closedir(stream);
  // The errno value was saved before closedir, which may change it.
  return error;
}

}  // namespace

// The lenient listing: failures are logged and give an empty result, so a caller cannot tell them
// from a type with no objects. db_try_list is the one that reports them.
template <class R>
std::vector<std::string> db_list(const std::filesystem::path& root) {
  const auto dir = root / StoredRecord<R>::directory;
  std::vector<std::string> sids;
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    // A type never written has no directory; anything else is worth a word.
    if (errno != ENOENT) {
      vorn_common::log::warn(kLogTarget, "listing {} failed: {}", dir.string(), errno_code().message());
    }
    return sids;
  }
  if (const int error = read_listing(stream, sids); error != 0) {
    vorn_common::log::warn(kLogTarget, "listing {} failed: {}", dir.string(),
                           std::error_code(error, std::generic_category()).message());
    // A partial listing would look complete to the caller, so it is dropped.
    sids.clear();
  }
  return sids;
}

// The strict listing: only a missing directory counts as empty, and other failures are returned as
// errors.
template <class R>
tl::expected<std::vector<std::string>, DbError> db_try_list(const CloudDomain& domain) {
  const TypeStore& store = domain.*StoredRecord<R>::store;
  const auto dir = store.root() / StoredRecord<R>::directory;
  std::vector<std::string> sids;
  const int fd = store.file_system().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) {
    // A type never written has no directory: nothing stored.
    if (errno == ENOENT) return sids;
    return tl::make_unexpected(DbError::io(errno_code()));
  }
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    // The code is saved first, because close may change errno. After a failed fdopendir the
    // descriptor is still ours to close; after success it belongs to the stream, and read_listing
    // closes both.
    const auto code = errno_code();
    (void)store.file_system().close(fd);
    return tl::make_unexpected(DbError::io(code));
  }
  if (const int error = read_listing(stream, sids); error != 0) {
    return tl::make_unexpected(DbError::io(std::error_code(error, std::generic_category())));
  }
  return sids;
}

// Deleting is idempotent: a valid sid with no file also returns true, so the result does not say
// whether anything was removed.
template <class R>
tl::expected<bool, DbLoadError> db_delete(const CloudDomain& domain, std::string_view sid_text) {
  auto sid = sid_parse(sid_text);
  if (!sid) return tl::make_unexpected(DbLoadError(sid.error()));
  const TypeStore& store = domain.*StoredRecord<R>::store;
  const auto path = object_path<R>(store.root(), *sid);
  // A file another deletion removed first is deleted all the same.
  if (path_exists(path) && store.file_system().unlink(path.c_str()) != 0 && errno != ENOENT) {
    return tl::make_unexpected(DbLoadError(DbError::io(errno_code())));
  }
  return true;
}

bool db_exists(const std::filesystem::path& root, std::string_view type_directory, std::string_view sid_text) {
  auto sid = sid_parse(sid_text);
  // A malformed sid text simply counts as not existing, unlike in db_get and db_delete, which
  // report it.
  if (!sid) return false;
  return path_exists(root / type_directory / (sid_encode_base36(sid->value, sid->width) + std::string(kObjectSuffix)));
}

// The template bodies live in this source file, so other files can link only against the types
// instantiated here. A new stored type needs a line below as well as an entry in kTypeDirectories.
#define WEXO_DB_INSTANTIATE(R)                                                                 \
  template std::filesystem::path object_path<R>(const std::filesystem::path&, const Sid&);     \
  template tl::expected<std::string, DbError> db_set<R>(CloudDomain&, R&);                     \
  template tl::expected<R, DbLoadError> db_get<R>(const CloudDomain&, std::string_view);       \
  template std::vector<std::string> db_list<R>(const std::filesystem::path&);                  \
  template tl::expected<std::vector<std::string>, DbError> db_try_list<R>(const CloudDomain&); \
  template tl::expected<bool, DbLoadError> db_delete<R>(const CloudDomain&, std::string_view);
WEXO_DB_INSTANTIATE(cloud::ComputeNode)
WEXO_DB_INSTANTIATE(cloud::Slice)
WEXO_DB_INSTANTIATE(cloud::SshKeyStore)
WEXO_DB_INSTANTIATE(cloud::Vm)
#undef WEXO_DB_INSTANTIATE

}  // namespace wexo
