// Reading rules of "index.json" (strict, serde-style, positioned):
// - `CacheIndex`, `CachedImage` and `ImageConfig` are objects (unknown
//   members skipped, a repeated member refused) or arrays of their members'
//   values in declaration order;
// - the "images" map and every labels map are objects whose repeated names
//   keep their last value;
// - "rootfs_path" and "config" may be null (not set); every other member must
//   hold its own type; "labels" and all of `ImageConfig` may be absent;
// - times are RFC 3339 texts with any offset, kept in UTC.
#include "kavrik/oci/cache.hpp"

#include "kavrik/utils/atomic_write.hpp"
#include "cache_internal.hpp"

#include <vorn_common/json_record.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <exception>
#include <map>
#include <utility>
#include <vector>

namespace kavrik {
namespace {

namespace json = vorn_common::json;
using json::In;
using json::ReadResult;
using ojson = nlohmann::ordered_json;
using cache_detail::index_path;

// ---- reading ---------------------------------------------------------------

// A map of names to values; a repeated name keeps its last value.
template <class T, class Read>
ReadResult read_map(std::map<std::string, T>& out, const In& in, Read&& read) {
  if (!in.node->is_object()) return json::fail_type(in, "a map");
  out.clear();
  for (const auto& [name, node] : in.node->members) {
    T value{};
    if (auto r = read(value, In{&node, in.ctx}); !r) return r;
    out.insert_or_assign(name, std::move(value));
  }
  return {};
}

ReadResult read_labels(std::map<std::string, std::string>& out, const In& in) {
  return read_map(out, in, json::read_string);
}

constexpr std::array<json::Field<ImageConfig>, 6> kImageConfigFields{{
    {"cmd", false, [](ImageConfig& c, const In& in) { return json::read_string_list(c.cmd, in); }},
    {"entrypoint", false, [](ImageConfig& c, const In& in) { return json::read_string_list(c.entrypoint, in); }},
    {"env", false, [](ImageConfig& c, const In& in) { return json::read_string_list(c.env, in); }},
    {"working_dir", false, [](ImageConfig& c, const In& in) { return json::read_string(c.working_dir, in); }},
    {"user", false, [](ImageConfig& c, const In& in) { return json::read_string(c.user, in); }},
    {"labels", false, [](ImageConfig& c, const In& in) { return read_labels(c.labels, in); }},
}};

ReadResult read_image_config(ImageConfig& out, const In& in) {
  return json::read_record(out, in, kImageConfigFields, "ImageConfig", 0);
}

constexpr std::array<json::Field<CachedImage>, 9> kCachedImageFields{{
    {"digest", true, [](CachedImage& e, const In& in) { return json::read_string(e.digest, in); }},
    {"refs", true, [](CachedImage& e, const In& in) { return json::read_string_list(e.refs, in); }},
    {"size", true, [](CachedImage& e, const In& in) { return json::read_int(e.size, in, "u64"); }},
    {"created_at", true, [](CachedImage& e, const In& in) { return read_rfc3339(e.created_at, in); }},
    {"last_used_at", true, [](CachedImage& e, const In& in) { return read_rfc3339(e.last_used_at, in); }},
    {"layer_paths", true, [](CachedImage& e, const In& in) { return json::read_string_list(e.layer_paths, in); }},
    {"rootfs_path", false,
     [](CachedImage& e, const In& in) { return json::read_optional(e.rootfs_path, in, json::read_string); }},
    {"config", false,
     [](CachedImage& e, const In& in) { return json::read_optional(e.config, in, read_image_config); }},
    {"labels", false, [](CachedImage& e, const In& in) { return read_labels(e.labels, in); }},
}};

ReadResult read_cached_image(CachedImage& out, const In& in) {
  return json::read_record(out, in, kCachedImageFields, "CachedImage", 6);
}

constexpr std::array<json::Field<CacheIndex>, 1> kCacheIndexFields{{
    {"images", true, [](CacheIndex& x, const In& in) { return read_map(x.images, in, read_cached_image); }},
}};

ReadResult read_cache_index_node(CacheIndex& out, const In& in) {
  return json::read_record(out, in, kCacheIndexFields, "CacheIndex", 1);
}

// ---- writing ---------------------------------------------------------------

ojson labels_json(const std::map<std::string, std::string>& labels) {
  ojson o = ojson::object();
  for (const auto& [name, value] : labels) o[name] = value;
  return o;
}

ojson image_config_json(const ImageConfig& c) {
  ojson o = ojson::object();
  o["cmd"] = c.cmd;
  o["entrypoint"] = c.entrypoint;
  o["env"] = c.env;
  o["working_dir"] = c.working_dir;
  o["user"] = c.user;
  o["labels"] = labels_json(c.labels);
  return o;
}

ojson cached_image_json(const CachedImage& e) {
  ojson o = ojson::object();
  o["digest"] = e.digest;
  o["refs"] = e.refs;
  o["size"] = e.size;
  o["created_at"] = format_rfc3339(e.created_at);
  o["last_used_at"] = format_rfc3339(e.last_used_at);
  o["layer_paths"] = e.layer_paths;
  if (e.rootfs_path) o["rootfs_path"] = *e.rootfs_path;
  if (e.config) o["config"] = image_config_json(*e.config);
  if (!e.labels.empty()) o["labels"] = labels_json(e.labels);
  return o;
}

}  // namespace

tl::expected<std::string, JsonError> cache_index_to_json(const CacheIndex& index) {
  try {
    // The keys are unique already, so entries are appended to the ordered
    // map's underlying vector: its own insertion looks each key up linearly,
    // which makes writing a large index quadratic.
    ojson images = ojson::object();
    auto& members = static_cast<std::vector<ojson::object_t::value_type>&>(images.get_ref<ojson::object_t&>());
    members.reserve(index.images.size());
    for (const auto& [key, entry] : index.images) members.emplace_back(key, cached_image_json(entry));
    ojson root = ojson::object();
    root["images"] = std::move(images);
    return root.dump(2);
  } catch (const std::exception& e) {  // a text that is not UTF-8, or no memory
    return tl::make_unexpected(JsonError{e.what(), 0, 0, false});
  }
}

tl::expected<CacheIndex, JsonError> parse_cache_index(std::string_view text) {
  try {
    return json::read_document<CacheIndex>(text, read_cache_index_node);
  } catch (const std::exception& e) {  // no memory
    return tl::make_unexpected(JsonError{e.what(), 0, 0, false});
  }
}

tl::expected<CacheIndex, Error> read_cache_index(const std::filesystem::path& dir, vorn_common::FileSystem& fs) {
  auto text = read_text_file(index_path(dir), fs);
  if (!text) return tl::make_unexpected(Error(std::move(text.error())));
  auto index = parse_cache_index(*text);
  if (!index) return tl::make_unexpected(Error(std::move(index.error())));
  return std::move(*index);
}

}  // namespace kavrik
