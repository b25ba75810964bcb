// How a caller names the VM a `VmManager` operation is for.
//
// A person at the command line names a VM as they like: its id, its name, or
// a unique beginning of its id. A caller that holds a VM's id from a record of
// its own (the daemon's `hypervisor_id`) means that VM and no other: with
// `VmQuery::exact_id` the lookup matches the VM of exactly that id and never
// takes the text for a name or for the beginning of another VM's id, so a
// record that names another VM's name or prefix reaches nothing (VmNotFound).
//
// A query views the caller's text: it lives for the call it is passed to.
#pragma once

#include <concepts>
#include <string_view>

namespace kavrik {

class VmQuery {
 public:
  // Any spelling the tool takes: an id, a name or a unique id prefix.
  template <class Text>
  requires std::convertible_to<const Text&, std::string_view> VmQuery(const Text& text)
      : text_(text) {}  // NOLINT(google-explicit-constructor)

  // The VM of exactly this id, nothing else.
  [[nodiscard]] static VmQuery exact_id(std::string_view id) {
    VmQuery query(id);
    query.exact_id_ = true;
    return query;
  }

  [[nodiscard]] std::string_view text() const noexcept { return text_; }
  [[nodiscard]] bool exact_id_only() const noexcept { return exact_id_; }

 private:
  std::string_view text_;
  bool exact_id_ = false;
};

}  // namespace kavrik
