/*
 * Copies guest programs, busybox applet links and kernel modules from the host into an image's
 * root, logging failures instead of returning them. The public functions open a `RootDir` on the
 * tree and its image, ask it where a destination leads, make the missing directories there and
 * copy through it. Host sources are looked up by plain path, while changes to the tree go through
 * `RootDir` or a descriptor it returned. `inject_busybox` runs `inject_binary` first and links the
 * applets only when a busybox is then in place.
 */
#include "kavrik/storage/inject.hpp"

#include "kavrik/storage/programs.hpp"
#include "root_dir.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/process.hpp>
#include <vorn_common/temp_path.hpp>
#include <vorn_common/utf8.hpp>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace kavrik {
namespace {

namespace fs = std::filesystem;
namespace vlog = vorn_common::log;
namespace proc = vorn_common::process;
using detail::RootDir;

constexpr std::string_view kTarget = "kavrik_lib::storage::image";

std::string text(const fs::path& p) { return vorn_common::utf8::make_valid(p.string()); }

// Follows links, so a dangling link counts as absent. A directory counts as present; it is the
// later copy that fails on it.
bool host_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// With a working directory of "/srv", "./bin/busybox" becomes "/srv/bin/busybox". Without one the
// path stays relative, and the system resolves it from the process's own working directory.
fs::path candidate_path(const fs::path& c, const HostPaths& host) {
  const std::string& s = c.native();
  if (host.working_dir && s.rfind("./", 0) == 0) return *host.working_dir / s.substr(2);
  return c;
}

// An empty result means the release is unknown, and `inject_kernel_modules` then stops before it
// builds a path from it.
std::string kernel_release(const HostPaths& host) {
  if (host.kernel_release) return *host.kernel_release;
  // What `uname -r` prints, without starting it for every image.
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  return vorn_common::utf8::make_valid(names.release);
}

// A compressed module and the program that unpacks it.
struct Form {
  // Appended to the whole file name, as in "vsock.ko.zst", not put in place of ".ko".
  const char* suffix;
  const char* tool;
};
// The order is the preference: when a module is there both as ".zst" and ".xz", the ".zst" one is
// used.
constexpr Form kForms[] = {{".zst", "zstd"}, {".xz", "xz"}, {".gz", "gzip"}};

// The first compressed form of `source` that exists on the host.
const Form* compressed_form(const fs::path& source) {
  for (const auto& f : kForms) {
    if (host_exists(source.string() + f.suffix)) return &f;
  }
  return nullptr;
}

// Failures are logged at Debug level and not reported to the caller, so one module that cannot be
// copied does not keep the next ones out.
void copy_module(const RootDir& dir, const fs::path& source, const fs::path& dest, const char* module) {
  auto copied = dir.copy_in(source, dest);
  if (copied) {
    vlog::event(kTarget, vlog::Level::Debug, "Injected kernel module", {{"module", module}});
  } else {
    vlog::event(kTarget, vlog::Level::Debug, "Failed to copy kernel module",
                {{"module", module}, {"error", copied.error().message()}});
  }
}

// Runs the decompressor on `packed`; whether it ran and succeeded (a WARN
// when not).
bool decompress(const Form& form, const fs::path& packed, const fs::path& plain, const char* module) {
  std::vector<std::string> argv = {form.tool, "-d"};
  // zstd is told its output path with `-o`. xz and gzip derive it by dropping the suffix, so
  // "vsock.ko.xz" unpacks to "vsock.ko" beside it; this works because the caller names `packed` as
  // `plain` plus the form's suffix.
  if (std::string_view(form.tool) == "zstd") {
    argv.insert(argv.end(), {"-f", "-o", plain.string(), packed.string()});
  } else {
    argv.insert(argv.end(), {"-k", "-f", packed.string()});
  }
  auto out = proc::run(proc::Command(argv));
  if (!out) {
    vlog::event(kTarget, vlog::Level::Warn, "Failed to run decompressor",
                {{"module", module}, {"tool", form.tool}, {"error", out.error().message}});
    return false;
  }
  if (!out->status.success()) {
    vlog::event(kTarget, vlog::Level::Warn, "Decompressor failed: " + vorn_common::utf8::make_valid(out->err),
                {{"module", module}, {"tool", form.tool}});
    return false;
  }
  return true;
}

// The decompressors open their output by path and would follow links
// planted in the image, so they work in a private host directory and only
// their result is copied into the root.
void inject_compressed_module(const RootDir& dir, const fs::path& source, const Form& form, const fs::path& dest,
                              const char* module) {
  // A private directory for decompressing, removed with its content.
  auto scratch = vorn_common::TempPath::make_dir(vorn_common::temp_directory(), "kavrik-modules-");
  // Without a scratch directory both paths are meaningless; the `!scratch` test below comes first,
  // so they are not used for a copy.
  const fs::path plain = scratch ? scratch->path() / dest.filename() : fs::path();
  const fs::path packed = plain.string() + form.suffix;
  std::error_code ec;
  if (!scratch || !fs::copy_file(source.string() + form.suffix, packed, ec)) {
    // `ec` is still clear when it was the scratch directory that could not be made, so a general
    // I/O error stands in to give the log line a text.
    if (!ec) ec = std::make_error_code(std::errc::io_error);
    vlog::event(kTarget, vlog::Level::Warn, "Failed to copy compressed kernel module",
                {{"module", module}, {"error", ec.message()}});
    return;
  }
  // A decompressor that did not run or failed injects nothing, even when
  // it left a partial file behind.
  if (!decompress(form, packed, plain, module) || !host_exists(plain)) return;
  auto copied = dir.copy_in(plain, dest);
  if (!copied) {
    vlog::event(kTarget, vlog::Level::Debug, "Failed to copy kernel module",
                {{"module", module}, {"error", copied.error().message()}});
    return;
  }
  vlog::event(kTarget, vlog::Level::Debug,
              std::string("Injected kernel module (decompressed from ") + form.suffix + ")", {{"module", module}});
}

}  // namespace

InjectedProgram guest_init_program() {
  return {"kavrik-init",
          "kavrik-init",
          {"./bin/kavrik-init", "./target/x86_64-unknown-linux-musl/release/kavrik-init",
           "./target/x86_64-unknown-linux-musl/debug/kavrik-init", "./target/release/kavrik-init",
           "./target/debug/kavrik-init", "/usr/local/bin/kavrik-init"},
          fs::path(".kavrik/bin/kavrik-init")};
}

InjectedProgram overlay_daemon_program() {
  return {"usr/bin/ovalnet",
          "ovalnet",
          {"./bin/ovalnet", "/usr/local/bin/ovalnet", "/usr/bin/ovalnet"},
          fs::path(".kavrik/bin/ovalnet")};
}

InjectedProgram busybox_program() {
  return {"kavrik-bin/busybox",
          "busybox",
          {"./bin/busybox", "/usr/local/bin/busybox", "/usr/bin/busybox", "/bin/busybox"},
          std::nullopt};
}

// Works out the destination once, then tries the candidates in order until one is copied. A
// candidate that does not exist is passed over silently; one that fails to copy is logged and the
// next is tried.
void inject_binary(const GuestRoot& root, const InjectedProgram& program, const HostPaths& host) {
  std::vector<fs::path> candidates;
  for (const auto& c : program.candidates) candidates.push_back(candidate_path(c, host));
  if (program.home_relative) {
    // The home candidate goes last, so the program's fixed places win over it. When no home is
    // found the list simply stays shorter.
    if (auto home = invoking_user_home(host)) candidates.push_back(*home / *program.home_relative);
  }
  auto dir = RootDir::open(root.tree, root.image);
  // A root that cannot be opened becomes an error in `place`, so the one test below covers both
  // failures and `dir` is known to be valid after it.
  auto place =
      dir ? dir->place(program.destination) : tl::expected<fs::path, std::string>(tl::unexpect, dir.error().message());
  if (!place) {
    vlog::event(kTarget, vlog::Level::Warn, "No place in the image for " + program.log_name + ", skipping injection",
                {{"path", text(fs::path("/") / program.destination)}, {"error", place.error()}});
    return;
  }
  const fs::path dest_text = root.tree / *place;
  for (const auto& candidate : candidates) {
    if (!host_exists(candidate)) continue;
    // Directories are made only once a candidate exists, so a program missing from the host leaves
    // no empty directories in the tree.
    if (auto made = dir->make_directories(place->parent_path()); !made) {
      vlog::event(kTarget, vlog::Level::Warn, "Failed to create parent dir for " + program.log_name,
                  {{"path", text(dest_text.parent_path())}, {"error", made.error().message()}});
      continue;
    }
    auto copied = dir->copy_in(candidate, *place);
    if (!copied) {
      vlog::event(kTarget, vlog::Level::Debug, "Failed to copy " + program.log_name,
                  {{"path", text(candidate)}, {"error", copied.error().message()}});
      continue;
    }
    // The mode is set on the descriptor of the copied file, so no path in the tree is looked up
    // again. A failure here is only logged: the program still counts as injected and no other
    // candidate is tried.
    if (::fchmod(copied->get(), 0755) != 0) {
      vlog::event(kTarget, vlog::Level::Warn, "Failed to set executable permissions on " + program.log_name,
                  {{"path", text(dest_text)}, {"error", std::error_code(errno, std::generic_category()).message()}});
    }
    vlog::event(kTarget, vlog::Level::Info, "Injected " + program.log_name, {{"path", text(candidate)}});
    return;
  }
  vlog::event(kTarget, vlog::Level::Warn, program.log_name + " binary not found, skipping injection", {});
}

void inject_busybox(const GuestRoot& root, const HostPaths& host) {
  const InjectedProgram busybox = busybox_program();
  inject_binary(root, busybox, host);
  auto dir = RootDir::open(root.tree, root.image);
  // No log line here, because `inject_binary` has just opened the same root and warned if that
  // failed.
  if (!dir) return;
  auto place = dir->place(busybox.destination);
  // The test is for a busybox at the place, not for a successful copy, so one that was already
  // there gets its applet links too.
  if (!place || !dir->exists(*place)) return;
  for (const char* applet : kBusyboxApplets) {
    const fs::path rel = place->parent_path() / applet;
    const std::string shown = text(root.tree / rel);
    if (dir->exists(rel)) {
      if (auto gone = dir->remove(rel); !gone) {
        vlog::event(kTarget, vlog::Level::Warn, "Failed to replace busybox applet link",
                    {{"path", shown}, {"error", gone.error().message()}});
        continue;
      }
    }
    // The target is relative, so the link finds the busybox beside it wherever the image's links
    // put that directory, and equally in a staging tree and in the booted guest.
    if (auto linked = dir->symlink("busybox", rel); !linked) {
      vlog::event(kTarget, vlog::Level::Warn, "Failed to create busybox applet link",
                  {{"path", shown}, {"error", linked.error().message()}});
    }
  }
}

// Leaves without touching the tree when the release is unknown or the host has no module directory
// for it; "lib/modules" is resolved and made only after both tests.
void inject_kernel_modules(const GuestRoot& root, const HostPaths& host) {
  const std::string release = kernel_release(host);
  if (release.empty()) {
    vlog::event(kTarget, vlog::Level::Debug, "Could not determine kernel version, skipping module injection", {});
    return;
  }
  const fs::path tree = host.modules_dir / release / "kernel";
  if (!host_exists(tree)) {
    vlog::event(kTarget, vlog::Level::Info,
                "No kernel modules directory found (custom kernel with built-in drivers?), skipping module injection",
                {{"version", release}});
    return;
  }
  auto dir = RootDir::open(root.tree, root.image);
  auto modules =
      dir ? dir->resolve_dir("lib/modules") : tl::expected<fs::path, std::string>(tl::unexpect, dir.error().message());
  if (modules) {
    if (auto made = dir->make_directories(*modules); !made) {
      // A failed creation is folded into `modules`, so opening, resolving and creating share the
      // one warning below.
      modules = tl::expected<fs::path, std::string>(tl::unexpect, made.error().message());
    }
  }
  if (!modules) {
    vlog::event(kTarget, vlog::Level::Warn, "Failed to create kernel modules directory, skipping module injection",
                {{"error", modules.error()}});
    return;
  }

  for (const char* module : kGuestKernelModules) {
    const fs::path source = tree / module;
    // The kernel's directory layout is flattened: "net/vmw_vsock/vsock.ko" lands as "vsock.ko"
    // directly in the modules directory.
    const fs::path dest = *modules / fs::path(module).filename();
    // An uncompressed module is preferred over a compressed one. A module found in neither form is
    // passed over without a log line.
    if (host_exists(source)) {
      copy_module(*dir, source, dest, module);
    } else if (const Form* form = compressed_form(source)) {
      inject_compressed_module(*dir, source, *form, dest, module);
    }
  }
}

}  // namespace kavrik
