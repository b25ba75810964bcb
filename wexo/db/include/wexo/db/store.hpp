// The file-backed object store of the compute domain, typed to its four
// records (`vorn_compute_server::cloud`: model, PELTO codec and schema).
//
// Layout under the store root R (all four type stores share it):
//   R/.meta/config           the `DbConfig`, written at opening when its
//                            written form differs from the file's text, and
//                            whenever `min_length` grows
//   R/.meta/0                the id counter of contributor 0: the decimal count
//                            of ids handed out ("0" after the first opening)
//   R/<type dir>/<sid>.pelto one object, its PELTO text exactly as encoded;
//                            type dirs are compute_node, slice, ssh_key_store
//                            and vm, each created by the first write of its type
//
// Every file is replaced as a whole (temporary file in the same directory,
// fsync, rename, fsync of the directory), so a reader or a crash sees the old
// content or the new one, never a torn file; the temporary names start with
// "." and end in ".tmp" and never pass the listing filter. A write that fails
// reports its IoError and leaves the previous file as it was. All reads and
// writes of store files go through the domain's `vorn_common::FileSystem`. Directories are
// created 0700 and files 0600 (VM records hold secrets); nothing is chmod-ed
// after the fact.
//
// Writing (`db_set<R>` and the named `db_set_*`): a record whose sid value is
// 0 gets a fresh id first (see allocation below) written into the record; the
// record is then encoded and stored under its sid text, replacing any object
// of that name. Returns the sid text. Errors: IoError (type directory, file),
// SerializationError (encoder), InvalidName (allocation, below).
//
// Id allocation runs under the domain's one allocation mutex: it reads the
// counter file (missing = 0; unreadable = IoError; malformed = InvalidName
// "invalid counter file for contributor 0"), computes id = c + N*k + 1 with
// N = num_contributors (0 counts as 1), checks c <= 998 and id < 36^6
// (InvalidName with the SidError text), and picks the width
// max(natural width, min_length) capped at 6. An id whose file already exists
// in any of the four type directories (a client may store under an explicit
// sid first) is skipped rather than handed out over it. The counter file is
// then rewritten with the new count, and when the natural width exceeds
// `min_length` the type store's settings grow and "config" is rewritten.
//
// Reading (`db_get<R>`), in this order of checks: sid text (SidError
// InvalidFormat, nothing touched), presence of the file (NotFound, also when
// the file is removed between the look and the read), reading (IoError, also
// for a directory or non-UTF-8 bytes), decoding
// (DeserializationError with the decoder's text). A `Vm` loaded while the
// calling thread's caller context is empty comes back without `secret`.
//
// Listing (`db_list<R>`): the sid texts of the entries "<sid>.pelto" of the
// type directory in directory order; never fails: a missing directory lists
// nothing, an unreadable one lists nothing and is logged as a warning.
// `db_try_list<R>` (`db_try_list_slice` for slices) lists the same, opening
// the directory through the domain's file system, for callers to whom an
// empty listing must mean that nothing is stored: a missing directory lists
// nothing, any other failure (a directory that cannot be opened or read,
// descriptors exhausted) is an IoError.
//
// Deleting (`db_delete<R>`): sid text checked (SidError), the file removed
// when present (IoError when removal fails; a file that another deletion
// removed first counts as removed); true either way.
//
// `db_exists`: true when the sid text parses and the path exists.
//
// Thread-safety: after `open_object_store` returns, every operation may be
// called from any number of threads at once. Reads, listings, deletions and
// existence tests take no lock and keep no cache. One process owns a store
// root; there is no locking between processes.
#pragma once

#include <wexo/db/caller_context.hpp>
#include <wexo/db/config.hpp>
#include <wexo/db/error.hpp>
#include <wexo/sid.hpp>

#include <dravin/schema.hpp>
#include <vorn_common/file_system.hpp>
#include <vorn_compute_server/cloud/model.hpp>
#include <vorn_compute_server/cloud/pelto_codec.hpp>

#include <tl/expected.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_compute_server::cloud {
class ComputeServiceHandler;
}

namespace wexo {

// The store of one record type: the expanded root, the in-memory settings
// behind a read-write lock, the contributor id (always 0 here) and the file
// system its files are written and read through.
class TypeStore {
 public:
  TypeStore(std::filesystem::path root, DbConfig config, std::uint16_t contributor, vorn_common::FileSystem& fs);
  TypeStore(const TypeStore&) = delete;
  TypeStore& operator=(const TypeStore&) = delete;

  [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }
  [[nodiscard]] std::uint16_t contributor() const noexcept { return contributor_; }
  [[nodiscard]] vorn_common::FileSystem& file_system() const noexcept { return fs_; }

  // A copy of the settings under the read lock; "config lock poisoned" once
  // an update has been abandoned half-way.
  [[nodiscard]] tl::expected<DbConfig, DbError> settings() const;

  // Raises `min_length` to `width` and rewrites R/.meta/config, all under the
  // write lock. A failed rewrite keeps the grown value in memory.
  [[nodiscard]] tl::expected<void, DbError> grow_min_length(std::uint64_t width);

 private:
  std::filesystem::path root_;
  mutable std::shared_mutex mutex_;
  DbConfig config_;
  std::atomic<bool> poisoned_{false};
  std::uint16_t contributor_;
  vorn_common::FileSystem& fs_;
};

// A read-write lock over an optional shared object, filled once at start-up
// and read by every request. The read guard keeps the read side held for its
// lifetime; install takes the write side.
template <class T>
class SharedSlot {
 public:
  class ReadGuard {
   public:
    [[nodiscard]] T* get() const noexcept { return value_->get(); }
    [[nodiscard]] explicit operator bool() const noexcept { return get() != nullptr; }
    [[nodiscard]] T& operator*() const noexcept { return *get(); }
    [[nodiscard]] T* operator->() const noexcept { return get(); }
    // The shared handle itself, for work that outlives the guard.
    [[nodiscard]] const std::shared_ptr<T>& shared() const noexcept { return *value_; }

   private:
    friend class SharedSlot;
    ReadGuard(std::shared_mutex& mutex, const std::shared_ptr<T>& value) : lock_(mutex), value_(&value) {}
    std::shared_lock<std::shared_mutex> lock_;
    const std::shared_ptr<T>* value_;
  };

  [[nodiscard]] ReadGuard read() const { return ReadGuard(mutex_, value_); }
  void install(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<T> value_;
};

// The opened store of context "root", domain "cloud". Created once by
// `open_object_store` and shared by reference count for the life of the
// process.
class CloudDomain {
 public:
  CloudDomain(std::string root_text, dravin::Schema parsed_schema, const std::filesystem::path& expanded_root,
              const DbConfig (&configs)[4], vorn_common::FileSystem& fs);
  CloudDomain(const CloudDomain&) = delete;
  CloudDomain& operator=(const CloudDomain&) = delete;

  const std::string root;  // as passed to opening, not expanded
  const dravin::Schema schema;
  TypeStore compute_node;
  TypeStore slice;
  TypeStore ssh_key_store;
  TypeStore vm;
  SharedSlot<vorn_compute_server::cloud::ComputeServiceHandler> computeservice_handler;

  // Serialises id allocation across the four type stores, which share the
  // counter file and "config".
  [[nodiscard]] std::mutex& allocation_mutex() const noexcept { return allocation_mutex_; }

 private:
  mutable std::mutex allocation_mutex_;
};

// Opens (creating when needed) the store at `root`: parses the compute schema,
// then opens the four type stores in the order compute_node, slice,
// ssh_key_store, vm. A root of "~" or "~/..." is expanded with $HOME, else the
// user database (HomeDirNotFound when neither has one). Opening first removes
// the temporary files of interrupted atomic writes from ".meta" and the type
// directories (a failure to is logged as a warning, nothing more), and writes
// nothing to a store whose files are complete and current, so a store on a
// full disk still opens. Errors:
// "Failed to parse schema: ..." before anything is created; IoError for
// .meta, config or the counter file; InvalidName for a malformed config, which
// is then left untouched. Run once, before the store is shared.
//
// Every file of the store is written and read through `fs` (tests hand in a
// `vorn_common::FaultyFileSystem`), which must outlive the domain.
[[nodiscard]] tl::expected<std::shared_ptr<CloudDomain>, OpenStoreError> open_object_store(
    std::string_view root, vorn_common::FileSystem& fs = vorn_common::real_file_system());

// The one set of per-record traits, used by the store and the object
// handlers alike: the type directory, the type store within the domain, and
// the PELTO codec (`encode` to the stored text, `decode` from it).
template <class R>
struct StoredRecord;
template <>
struct StoredRecord<vorn_compute_server::cloud::ComputeNode> {
  static constexpr std::string_view directory = "compute_node";
  static constexpr TypeStore CloudDomain::*store = &CloudDomain::compute_node;
  static auto encode(const vorn_compute_server::cloud::ComputeNode& r) {
    return vorn_compute_server::cloud::encode_compute_node_pelto(r);
  }
  static auto decode(std::string_view text) { return vorn_compute_server::cloud::decode_compute_node_pelto(text); }
};
template <>
struct StoredRecord<vorn_compute_server::cloud::Slice> {
  static constexpr std::string_view directory = "slice";
  static constexpr TypeStore CloudDomain::*store = &CloudDomain::slice;
  static auto encode(const vorn_compute_server::cloud::Slice& r) {
    return vorn_compute_server::cloud::encode_slice_pelto(r);
  }
  static auto decode(std::string_view text) { return vorn_compute_server::cloud::decode_slice_pelto(text); }
};
template <>
struct StoredRecord<vorn_compute_server::cloud::SshKeyStore> {
  static constexpr std::string_view directory = "ssh_key_store";
  static constexpr TypeStore CloudDomain::*store = &CloudDomain::ssh_key_store;
  static auto encode(const vorn_compute_server::cloud::SshKeyStore& r) {
    return vorn_compute_server::cloud::encode_ssh_key_store_pelto(r);
  }
  static auto decode(std::string_view text) { return vorn_compute_server::cloud::decode_ssh_key_store_pelto(text); }
};
template <>
struct StoredRecord<vorn_compute_server::cloud::Vm> {
  static constexpr std::string_view directory = "vm";
  static constexpr TypeStore CloudDomain::*store = &CloudDomain::vm;
  static auto encode(const vorn_compute_server::cloud::Vm& r) { return vorn_compute_server::cloud::encode_vm_pelto(r); }
  static auto decode(std::string_view text) { return vorn_compute_server::cloud::decode_vm_pelto(text); }
};

// R/<type dir>/<sid text>.pelto
template <class R>
[[nodiscard]] std::filesystem::path object_path(const std::filesystem::path& root, const Sid& sid);
template <class R>
[[nodiscard]] tl::expected<std::string, DbError> db_set(CloudDomain& store, R& object);
template <class R>
[[nodiscard]] tl::expected<R, DbLoadError> db_get(const CloudDomain& store, std::string_view sid);
template <class R>
[[nodiscard]] std::vector<std::string> db_list(const std::filesystem::path& root);
template <class R>
[[nodiscard]] tl::expected<std::vector<std::string>, DbError> db_try_list(const CloudDomain& store);
template <class R>
[[nodiscard]] tl::expected<bool, DbLoadError> db_delete(const CloudDomain& store, std::string_view sid);
[[nodiscard]] bool db_exists(const std::filesystem::path& root, std::string_view type_directory, std::string_view sid);

#define WEXO_DB_DECLARE_RECORD(R)                                                                     \
  extern template std::filesystem::path object_path<R>(const std::filesystem::path&, const Sid&);     \
  extern template tl::expected<std::string, DbError> db_set<R>(CloudDomain&, R&);                     \
  extern template tl::expected<R, DbLoadError> db_get<R>(const CloudDomain&, std::string_view);       \
  extern template std::vector<std::string> db_list<R>(const std::filesystem::path&);                  \
  extern template tl::expected<std::vector<std::string>, DbError> db_try_list<R>(const CloudDomain&); \
  extern template tl::expected<bool, DbLoadError> db_delete<R>(const CloudDomain&, std::string_view);
WEXO_DB_DECLARE_RECORD(vorn_compute_server::cloud::ComputeNode)
WEXO_DB_DECLARE_RECORD(vorn_compute_server::cloud::Slice)
WEXO_DB_DECLARE_RECORD(vorn_compute_server::cloud::SshKeyStore)
WEXO_DB_DECLARE_RECORD(vorn_compute_server::cloud::Vm)
#undef WEXO_DB_DECLARE_RECORD

// The named operations, one per record type.
namespace records = vorn_compute_server::cloud;

[[nodiscard]] inline std::filesystem::path compute_node_object_path(const std::filesystem::path& root, const Sid& sid) {
  return object_path<records::ComputeNode>(root, sid);
}
[[nodiscard]] inline std::filesystem::path slice_object_path(const std::filesystem::path& root, const Sid& sid) {
  return object_path<records::Slice>(root, sid);
}
[[nodiscard]] inline std::filesystem::path ssh_key_store_object_path(const std::filesystem::path& root,
                                                                     const Sid& sid) {
  return object_path<records::SshKeyStore>(root, sid);
}
[[nodiscard]] inline std::filesystem::path vm_object_path(const std::filesystem::path& root, const Sid& sid) {
  return object_path<records::Vm>(root, sid);
}

[[nodiscard]] inline tl::expected<std::string, DbError> db_set_compute_node(CloudDomain& s, records::ComputeNode& o) {
  return db_set(s, o);
}
[[nodiscard]] inline tl::expected<std::string, DbError> db_set_slice(CloudDomain& s, records::Slice& o) {
  return db_set(s, o);
}
[[nodiscard]] inline tl::expected<std::string, DbError> db_set_ssh_key_store(CloudDomain& s, records::SshKeyStore& o) {
  return db_set(s, o);
}
[[nodiscard]] inline tl::expected<std::string, DbError> db_set_vm(CloudDomain& s, records::Vm& o) {
  return db_set(s, o);
}

[[nodiscard]] inline tl::expected<records::ComputeNode, DbLoadError> db_get_compute_node(const CloudDomain& s,
                                                                                         std::string_view sid) {
  return db_get<records::ComputeNode>(s, sid);
}
[[nodiscard]] inline tl::expected<records::Slice, DbLoadError> db_get_slice(const CloudDomain& s,
                                                                            std::string_view sid) {
  return db_get<records::Slice>(s, sid);
}
[[nodiscard]] inline tl::expected<records::SshKeyStore, DbLoadError> db_get_ssh_key_store(const CloudDomain& s,
                                                                                          std::string_view sid) {
  return db_get<records::SshKeyStore>(s, sid);
}
[[nodiscard]] inline tl::expected<records::Vm, DbLoadError> db_get_vm(const CloudDomain& s, std::string_view sid) {
  return db_get<records::Vm>(s, sid);
}

// Listings take the store root directory (any type store's root()); the
// overloads taking the domain are shorthands for the same.
[[nodiscard]] inline std::vector<std::string> db_list_compute_node(const std::filesystem::path& root) {
  return db_list<records::ComputeNode>(root);
}
[[nodiscard]] inline std::vector<std::string> db_list_slice(const std::filesystem::path& root) {
  return db_list<records::Slice>(root);
}
[[nodiscard]] inline std::vector<std::string> db_list_ssh_key_store(const std::filesystem::path& root) {
  return db_list<records::SshKeyStore>(root);
}
[[nodiscard]] inline std::vector<std::string> db_list_vm(const std::filesystem::path& root) {
  return db_list<records::Vm>(root);
}
[[nodiscard]] inline std::vector<std::string> db_list_compute_node(const CloudDomain& s) {
  return db_list_compute_node(s.compute_node.root());
}
[[nodiscard]] inline std::vector<std::string> db_list_slice(const CloudDomain& s) {
  return db_list_slice(s.slice.root());
}
[[nodiscard]] inline tl::expected<std::vector<std::string>, DbError> db_try_list_slice(const CloudDomain& s) {
  return db_try_list<vorn_compute_server::cloud::Slice>(s);
}
[[nodiscard]] inline std::vector<std::string> db_list_ssh_key_store(const CloudDomain& s) {
  return db_list_ssh_key_store(s.ssh_key_store.root());
}
[[nodiscard]] inline std::vector<std::string> db_list_vm(const CloudDomain& s) { return db_list_vm(s.vm.root()); }

[[nodiscard]] inline tl::expected<bool, DbLoadError> db_delete_vm(const CloudDomain& s, std::string_view sid) {
  return db_delete<records::Vm>(s, sid);
}

}  // namespace wexo
