// The conversion half of the image list: the only user of toml++ here.
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pelto/toml_convert.hpp>
#include <toml++/toml.h>

#include <cmath>
#include <sstream>

#include "vorn_compute_server/cloud/images/image_list.hpp"

namespace vorn_compute_server::cloud {
namespace {

template <class T>
nlohmann::json private_datetime(const T& value) {
  std::ostringstream text;
  text << value;
  return nlohmann::json{{"$__toml_private_datetime", text.str()}};
}

nlohmann::json to_json(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: {
      nlohmann::json object = nlohmann::json::object();  // members kept sorted by name
      for (auto&& [key, value] : *node.as_table()) object[std::string(key.str())] = to_json(value);
      return object;
    }
    case toml::node_type::array: {
      nlohmann::json array = nlohmann::json::array();
      for (auto&& value : *node.as_array()) array.push_back(to_json(value));
      return array;
    }
    case toml::node_type::string: return node.as_string()->get();
    case toml::node_type::integer: return node.as_integer()->get();
    case toml::node_type::floating_point: {
      double d = node.as_floating_point()->get();
      if (!std::isfinite(d)) return nullptr;  // JSON has no inf or nan
      return d;
    }
    case toml::node_type::boolean: return node.as_boolean()->get();
    case toml::node_type::date: return private_datetime(node.as_date()->get());
    case toml::node_type::time: return private_datetime(node.as_time()->get());
    case toml::node_type::date_time: return private_datetime(node.as_date_time()->get());
    case toml::node_type::none: break;
  }
  return nullptr;
}

}  // namespace

tl::expected<ImageListJson, ImageListError> images_toml_to_json(std::string_view toml_text) {
  // The downloaded text goes through the guarded parse: toml++ alone has
  // undefined behaviour on some non-ASCII characters outside strings.
  auto parsed = pelto::parse_toml_text(toml_text);
  if (!parsed) return tl::unexpected(ImageListError{fmt::format("Failed to parse images.toml: {}", parsed.error())});
  const toml::node* images = parsed->get("images");
  if (!images) return tl::unexpected(ImageListError{"No [[images]] entries in images.toml"});
  ImageListJson out;
  out.count = images->is_array() ? images->as_array()->size() : 0;
  try {
    out.json = to_json(*images).dump();
  } catch (const std::exception& e) {
    return tl::unexpected(ImageListError{e.what()});
  }
  return out;
}

}  // namespace vorn_compute_server::cloud
