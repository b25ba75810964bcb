#include "kavrik/storage/backend.hpp"

#include <vorn_common/unique_fd.hpp>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kavrik {
namespace {

struct LoopDevice {
  std::string path;
  vorn_common::UniqueFd fd;
};

// A free loop device bound to `image` (read-write, detached by the kernel
// once nothing holds it): the caller's descriptor until the mount takes it
// over, so a caller that dies before its mount leaves no device behind.
// Another process may bind the device the kernel named free first; the next
// free one is asked for then.
tl::expected<LoopDevice, int> bind_loop_device(const std::filesystem::path& image) {
  const vorn_common::UniqueFd file(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (!file.valid()) return tl::unexpected(errno);
  const vorn_common::UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control.valid()) return tl::unexpected(errno);
  loop_config config{};
  config.fd = static_cast<std::uint32_t>(file.get());
  config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
  // The name the device keeps for the clean-up to know it by whatever
  // becomes of the file: its resolved path, as mount and losetup give it.
  std::error_code ec;
  const std::string name = std::filesystem::canonical(image, ec).string();
  if (ec) return tl::unexpected(ec.value());
  std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), name.c_str(), LO_NAME_SIZE - 1);
  constexpr int kTries = 64;
  int err = EBUSY;
  for (int i = 0; i < kTries && err == EBUSY; ++i) {
    const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) return tl::unexpected(errno);
    LoopDevice device{"/dev/loop" + std::to_string(number), {}};
    device.fd = vorn_common::UniqueFd(::open(device.path.c_str(), O_RDWR | O_CLOEXEC));
    if (!device.fd.valid()) return tl::unexpected(errno);
    if (::ioctl(device.fd.get(), LOOP_CONFIGURE, &config) == 0) return device;
    err = errno;
  }
  return tl::unexpected(err);
}

}  // namespace

tl::expected<void, int> mount_image(const std::filesystem::path& image, const std::filesystem::path& dir) {
  auto device = bind_loop_device(image);
  if (!device) return tl::unexpected(device.error());
  if (::mount(device->path.c_str(), dir.c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr) != 0) {
    return tl::unexpected(errno);
  }
  return {};
}

tl::expected<void, int> mount_overlay(const std::string& options, const std::filesystem::path& dir) {
  if (::mount("overlay", dir.c_str(), "overlay", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return tl::unexpected(errno);
  }
  return {};
}

bool unmount(const std::filesystem::path& dir) { return ::umount2(dir.c_str(), UMOUNT_NOFOLLOW) == 0; }

}  // namespace kavrik
