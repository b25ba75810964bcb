// Test and benchmark support: a real registry on 127.0.0.1 with TLS, and
// OCI image layouts written by hand for skopeo to push into it.
//
// `LocalRegistry` makes a CA and a server certificate for 127.0.0.1 with
// openssl, bind-mounts the system's CA bundle plus that CA over the system
// bundle, and starts the distribution registry server on a free port. The
// bind mount changes the host unless the process runs in a private mount
// namespace: call `run_in_private_mount_namespace` first, and construct a
// `LocalRegistry` only in the process it starts. The destructor stops the
// server and undoes the mount. Needs root. Failures throw
// std::runtime_error. Not thread-safe.
#pragma once

#include <vorn_common/process.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace kavrik::oci::testsupport {

// "sha256:<hex>" of the bytes.
[[nodiscard]] std::string sha256_digest(std::string_view bytes);
[[nodiscard]] std::string random_bytes(std::size_t n, std::uint64_t seed);
[[nodiscard]] std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view content);
// A fresh directory under the temporary directory.
[[nodiscard]] std::filesystem::path make_temp_dir(const char* stem);

// Runs a program to its end; throws with its output when it fails.
void run_checked(const std::vector<std::string>& argv, const std::filesystem::path& log);

// Whether this process is the one started by `run_in_private_mount_namespace`.
[[nodiscard]] bool in_private_mount_namespace();
// Runs this program again as `unshare -m --propagation private <self> args...`
// with the marker set; returns its output (stdout then stderr) and success.
[[nodiscard]] std::pair<bool, std::string> run_in_private_mount_namespace(const std::vector<std::string>& args,
                                                                          std::chrono::milliseconds limit);

class LocalRegistry {
 public:
  explicit LocalRegistry(std::filesystem::path work);
  ~LocalRegistry();
  LocalRegistry(const LocalRegistry&) = delete;
  LocalRegistry& operator=(const LocalRegistry&) = delete;

  [[nodiscard]] const std::string& host() const { return host_; }
  // skopeo copy of `layout:tag` to docker://<host>/<repository_tag>, digests kept.
  void push(const std::filesystem::path& layout, const std::string& tag, const std::string& repository_tag,
            bool all_platforms = false) const;
  // Takes the test CA out of the system bundle again.
  void untrust();

 private:
  std::filesystem::path work_;
  std::string host_;
  bool mounted_ = false;
  std::optional<vorn_common::process::Child> server_;
};

// An OCI image layout: uncompressed layers, a configuration per image, tags.
class OciLayout {
 public:
  explicit OciLayout(std::filesystem::path dir);

  struct Image {
    std::string digest;  // of the manifest
    std::size_t size = 0;
    std::vector<std::string> layers;
  };

  std::string blob(std::string_view bytes);
  Image image(const std::string& arch, const std::vector<std::string>& layers);
  // An index of the images, each with its architecture; returns its digest.
  std::string index(const std::vector<std::pair<Image, std::string>>& platforms);
  // index.json naming (tag, digest, media type, size) entries.
  void tags(const std::vector<std::tuple<std::string, std::string, std::string, std::size_t>>& named);
  [[nodiscard]] std::size_t size_of(const std::string& digest) const;
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace kavrik::oci::testsupport
