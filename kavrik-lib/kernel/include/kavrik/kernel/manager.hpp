// Kernel files for guests: what a kernel's configuration enables, and the
// host's own boot kernel turned into an uncompressed ELF guest kernel.
//
// `check_kernel_features` reads the running kernel's configuration
// (`HostPaths::proc_config`, gzip) and, when that is missing or unreadable,
// the configuration embedded in the named kernel file between the markers
// "IKCFG_ST" and "IKCFG_ED" (gzip). Absent means "cannot tell"; a
// configuration that sets none of the options is an answer with every
// feature false.
//
// `extract_host_kernel` finds the host's boot image under
// `HostPaths::boot_dir` for the kernel release and writes "vmlinux-host" in
// the kernels directory: the image itself when it is ELF, else the output of
// the kernel headers' "extract-vmlinux" script, else the first gzip member
// (at any offset) that decodes to ELF, else the first zstd, lz4 or xz stream
// that the host tool decodes to ELF. A program's output beyond 256 MiB is not
// kept and counts as no kernel. The file is written under a temporary
// name and renamed when complete, so a reader never takes a partial file for
// a kernel. A result below 1,000,000 bytes is deleted again. Errors:
// `KernelNotFound` ("could not find host kernel image (tried
// <boot>/vmlinuz-<release>)", "could not extract vmlinux from kernel image",
// "extracted kernel too small (<n> bytes)") or `Io`.
//
// Both block the calling thread (whole files in memory, host programs
// waited for). No locks: two concurrent extractions race on the rename
// (the last complete file wins).
#pragma once

#include "kavrik/error.hpp"
#include "kavrik/utils/host_paths.hpp"

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kavrik {

struct KernelFeatures {
  bool ipv6 = false;
  bool tun = false;
  bool virtio_fs = false;
  bool virtiofs_builtin = false;
  bool virtio_blk = false;
  bool vsock = false;
  friend bool operator==(const KernelFeatures&, const KernelFeatures&) = default;
};

// Option name -> value; a later line for the same name wins. Comment lines,
// blank lines and lines without "=" are skipped; nothing around the "=" is
// trimmed.
[[nodiscard]] std::unordered_map<std::string, std::string> parse_kernel_config(std::string_view text);

// The features a configuration text enables.
[[nodiscard]] KernelFeatures kernel_features_from_config(std::string_view text);

// The configuration embedded in a kernel image, decompressed; absent when
// the markers are missing or the data between them is not gzip of UTF-8.
[[nodiscard]] std::optional<std::string> embedded_kernel_config(std::string_view image);

[[nodiscard]] std::optional<KernelFeatures> check_kernel_features(const std::filesystem::path& kernel,
                                                                  const HostPaths& host = {});

// The destination path as text.
[[nodiscard]] tl::expected<std::string, Error> extract_host_kernel(const std::filesystem::path& kernels_dir,
                                                                   const HostPaths& host = {});

}  // namespace kavrik
