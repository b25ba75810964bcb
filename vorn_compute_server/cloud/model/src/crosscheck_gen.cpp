// Writes generated records as pairs of files for the cross-check with an
// independent TOML reader: <type>-<n>.pelto (the encoded object) and
// <type>-<n>.json (the record's JSON form).
//
// Usage: cloud_model_crosscheck_gen <directory> <records per type>
#include "record_gen.hpp"
#include "vorn_compute_server/cloud/pelto_codec.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace vorn_compute_server::cloud;

namespace {

// Returns false when the file can't be opened, since a failed open leaves the stream in an error
// state and the insertion then does nothing. Binary mode keeps line ends as encoded, and
// truncation replaces a file from an earlier run.
bool write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

// The error of `encode` must offer `display()`, while the error of `json` must be a plain string.
// Both texts are made before a file is opened, so a record that fails to convert leaves neither
// half of its pair behind.
template <class R, class Encode, class Json>
bool write_pair(const std::string& dir, const char* type, int n, const R& record, Encode encode, Json json) {
  auto text = encode(record);
  if (!text) {
    std::fprintf(stderr, "%s %d: %s\n", type, n, text.error().display().c_str());
    return false;
  }
  auto js = json(record);
  if (!js) {
    std::fprintf(stderr, "%s %d: %s\n", type, n, js.error().c_str());
    return false;
  }
  // With dir "out", type "vm" and n 3 the pair is out/vm-3.pelto and out/vm-3.json. The directory
  // is not created here.
  const std::string base = dir + "/" + type + "-" + std::to_string(n);
  return write_file(base + ".pelto", *text) && write_file(base + ".json", *js);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <directory> <records per type>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int count = std::atoi(argv[2]);
  test_support::RecordGen gen(0xc0ffee);
  // `slice_to_json` appends to a caller's buffer and returns no text, so this adapter gives it a
  // new string and the value-or-error shape that `write_pair` needs.
  const auto slice_json = [](const Slice& s) -> tl::expected<std::string, std::string> {
    std::string out;
    if (auto r = slice_to_json(s, out); !r) return tl::make_unexpected(r.error());
    return out;
  };
  const auto store_json = [](const SshKeyStore& s) -> tl::expected<std::string, std::string> {
    std::string out;
    if (auto r = ssh_key_store_to_json(s, out); !r) return tl::make_unexpected(r.error());
    return out;
  };
  // A count of zero or less writes nothing and exits with 0. The && chain stops at the first
  // failed pair, and pairs already written stay on disk.
  for (int i = 0; i < count; ++i) {
    const bool ok =
        write_pair(dir, "compute_node", i, gen.compute_node(), encode_compute_node_pelto, compute_node_to_json) &&
        write_pair(dir, "slice", i, gen.slice(), encode_slice_pelto, slice_json) &&
        write_pair(dir, "vm", i, gen.vm(), encode_vm_pelto, vm_to_json_text) &&
        write_pair(dir, "ssh_key_store", i, gen.ssh_key_store(), encode_ssh_key_store_pelto, store_json);
    if (!ok) return 1;
  }
  return 0;
}
