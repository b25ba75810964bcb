/*
 * Brings up a throwaway TLS registry and builds the image layouts that get pushed into it. A run
 * first re-executes the program in its own mount namespace; there the constructor makes the
 * certificates, mounts the extended CA bundle, starts the server and returns once it answers.
 * Layouts are built from the bottom up, because each level names the digest and size of the one
 * below: layers and configuration, then manifest, then an optional index, then `index.json` with
 * the tags. `push` finds an image by such a tag, so `tags` must have run before it.
 */
#include "kavrik/oci/testsupport/local_registry.hpp"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vorn_common/http_client.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace kavrik::oci::testsupport {
namespace {

namespace fs = std::filesystem;
namespace proc = vorn_common::process;

constexpr const char* kMarker = "VORN_PRIVATE_MOUNT_NAMESPACE";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// The port is left at 0 for `bind`, so the kernel picks an unused one and `getsockname` reads it
// back. The socket is closed again so that the server can bind the port itself.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

std::string sha256_digest(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string out = "sha256:";
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte gives two digits, high half first: 0xaf becomes "af". SHA-256 yields 32 bytes, so
  // the result has 7 + 64 = 71 characters.
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The same seed gives the same bytes on every call, so digests of generated layers can be
// reproduced.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  // The tail takes one generator value per byte: for n = 11 the loop above fills 8 bytes from one
  // value and this one makes three more calls.
  for (; i < n; ++i) out[i] = static_cast<char>(gen());
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates missing parent directories, which `blob` relies on for `blobs/sha256`, and replaces the
// content of an existing file.
void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

fs::path make_temp_dir(const char* stem) {
  // `mkdtemp` overwrites the six X characters in place, so the template has to be a writable
  // string, which then holds the final path.
  std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + ".XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void run_checked(const std::vector<std::string>& argv, const fs::path& log) {
  proc::Command cmd(argv);
  cmd.out = proc::Sink::to_file(log);
  cmd.err = proc::Sink::to_file(log);
  cmd.timeout = std::chrono::milliseconds(600'000);
  auto r = proc::run(cmd);
  if (!r) throw std::runtime_error(argv[0] + ": " + r.error().message);
  if (!r->success()) throw std::runtime_error(argv[0] + " failed: " + r->status.describe() + "\n" + read_file(log));
}

// Only the marker's presence counts, not its value.
bool in_private_mount_namespace() { return std::getenv(kMarker) != nullptr; }

std::pair<bool, std::string> run_in_private_mount_namespace(const std::vector<std::string>& args,
                                                            std::chrono::milliseconds limit) {
  // The link is resolved here, in this process: passed on as "/proc/self/exe", it would name
  // `unshare` by the time it was followed.
  proc::Command cmd({"unshare", "-m", "--propagation", "private", fs::read_symlink("/proc/self/exe").string()});
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env.emplace_back(kMarker, "1");
  cmd.timeout = limit;
  auto r = proc::run(cmd);
  if (!r) return {false, r.error().message};
  return {r->success(), r->status.describe() + "\n" + r->out + r->err};
}

LocalRegistry::LocalRegistry(fs::path work) : work_(std::move(work)) {
  if (!in_private_mount_namespace()) throw std::runtime_error("LocalRegistry outside a private mount namespace");
  const fs::path log = work_ / "openssl.log";
  // `-nodes` leaves the keys unencrypted, so neither openssl nor the server needs a passphrase.
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"openssl", "req", "-x509"};
  ca.insert(ca.end(), ec_key.begin(), ec_key.end());
  ca.insert(ca.end(), {"-keyout", (work_ / "ca.key").string(), "-out", (work_ / "ca.crt").string(), "-days", "1",
                       "-subj", "/CN=vorn test CA"});
  run_checked(ca, log);
  std::vector<std::string> csr = {"openssl", "req"};
  csr.insert(csr.end(), ec_key.begin(), ec_key.end());
  csr.insert(csr.end(), {"-keyout", (work_ / "server.key").string(), "-out", (work_ / "server.csr").string(), "-subj",
                         "/CN=127.0.0.1"});
  run_checked(csr, log);
  // Clients match an IP address against the subject alternative names, not against the common
  // name, so the address has to be listed here. The extensions are handed over at signing through
  // `-extfile`.
  write_file(work_ / "ext.cnf",
             "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  run_checked({"openssl", "x509", "-req", "-in", (work_ / "server.csr").string(), "-CA", (work_ / "ca.crt").string(),
               "-CAkey", (work_ / "ca.key").string(), "-CAcreateserial", "-out", (work_ / "server.crt").string(),
               "-days", "1", "-extfile", (work_ / "ext.cnf").string()},
              log);

  // The system's own roots stay in the bundle, so other hosts still verify. The newline keeps the
  // two files' PEM markers on separate lines if the first lacks a final one.
  write_file(work_ / "bundle.crt", read_file(kSystemBundle) + "\n" + read_file(work_ / "ca.crt"));
  if (::mount((work_ / "bundle.crt").c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0) {
    throw std::runtime_error(std::string("bind mount of the CA bundle: ") + std::strerror(errno));
  }
  // Set only after the mount succeeded, since `untrust` unmounts on the strength of this flag.
  mounted_ = true;

  host_ = "127.0.0.1:" + std::to_string(free_port());
  write_file(work_ / "config.yml", "version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n    rootdirectory: " +
                                       (work_ / "store").string() + "\nhttp:\n  addr: " + host_ +
                                       "\n  tls:\n    certificate: " + (work_ / "server.crt").string() +
                                       "\n    key: " + (work_ / "server.key").string() + "\n");
  proc::Command serve({"docker-registry", "serve", (work_ / "config.yml").string()});
  serve.out = proc::Sink::to_file(work_ / "registry.log");
  serve.err = proc::Sink::to_file(work_ / "registry.log");
  auto child = proc::spawn(serve);
  if (!child) throw std::runtime_error("docker-registry: " + child.error().message);
  server_.emplace(std::move(*child));

  // A refused connection and a status other than 200 both just lead to another try. With immediate
  // refusals the 200 pauses of 50 ms give the server about 10 seconds; slow probes can stretch
  // that, each having its own 2 second limit.
  for (int i = 0; i < 200; ++i) {
    vorn_common::http::Request probe;
    probe.url = "https://" + host_ + "/v2/";
    probe.timeout = std::chrono::milliseconds(2000);
    auto r = vorn_common::http::http_request(probe);
    if (r && r->status == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the registry did not come up:\n" + read_file(work_ / "registry.log"));
}

LocalRegistry::~LocalRegistry() {
  if (server_) {
    (void)server_->kill(SIGTERM);
    auto r = server_->wait_for(std::chrono::milliseconds(10'000));
    // If the wait fails or the server has not ended within 10 seconds, it is killed outright and
    // then waited for, so no child process is left behind.
    if (!r || !*r) {
      (void)server_->kill(SIGKILL);
      (void)server_->wait();
    }
  }
  untrust();
}

void LocalRegistry::push(const fs::path& layout, const std::string& tag, const std::string& repository_tag,
                         bool all_platforms) const {
  // `--insecure-policy` only skips the signature policy, so no policy file is needed; the server's
  // certificate is still verified, through the mounted bundle. `--preserve-digests` makes the copy
  // fail rather than alter a manifest.
  std::vector<std::string> argv = {"skopeo", "--insecure-policy", "copy", "--preserve-digests",
                                   "--dest-tls-verify=true"};
  // Without `--all`, skopeo copies from an index just the image that matches the current platform.
  if (all_platforms) argv.push_back("--all");
  argv.push_back("oci:" + layout.string() + ":" + tag);
  argv.push_back("docker://" + host_ + "/" + repository_tag);
  run_checked(argv, work_ / "skopeo.log");
}

// May be called repeatedly: after a successful unmount the flag is clear and further calls,
// including the destructor's, do nothing. If the unmount fails, the flag stays set and the next
// call tries again. The server keeps running.
void LocalRegistry::untrust() {
  if (mounted_ && ::umount2(kSystemBundle, 0) == 0) mounted_ = false;
}

OciLayout::OciLayout(fs::path dir) : dir_(std::move(dir)) {
  write_file(dir_ / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
}

std::string OciLayout::blob(std::string_view bytes) {
  const std::string d = sha256_digest(bytes);
  // The file name is the digest without its 7-character "sha256:" prefix. Equal bytes land in the
  // same file, so storing a blob twice is harmless.
  write_file(dir_ / "blobs" / "sha256" / d.substr(7), bytes);
  return d;
}

OciLayout::Image OciLayout::image(const std::string& arch, const std::vector<std::string>& layers) {
  Image out;
  std::string diff_ids;
  std::string layer_json;
  for (const auto& l : layers) {
    // The layers are uncompressed, so one digest serves both as the layer's blob digest and as its
    // `diff_id`. Both lists keep the order of `layers`, as the format requires.
    const std::string d = blob(l);
    out.layers.push_back(d);
    diff_ids += std::string(diff_ids.empty() ? "" : ",") + "\"" + d + "\"";
    layer_json += std::string(layer_json.empty() ? "" : ",") +
                  R"({"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":")" + d + R"(","size":)" +
                  std::to_string(l.size()) + "}";
  }
  const std::string config = R"({"architecture":")" + arch + R"(","os":"linux","config":{"Cmd":["/bin/)" + arch +
                             R"("]},"rootfs":{"type":"layers","diff_ids":[)" + diff_ids + "]}}";
  const std::string config_digest = blob(config);
  const std::string manifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
      config_digest + R"(","size":)" + std::to_string(config.size()) + R"(},"layers":[)" + layer_json + "]}";
  out.digest = blob(manifest);
  // Size of the manifest alone, without configuration and layers: the value that `index` and
  // `tags` entries must carry beside the digest.
  out.size = manifest.size();
  return out;
}

std::string OciLayout::index(const std::vector<std::pair<Image, std::string>>& platforms) {
  std::string entries;
  for (const auto& [image, arch] : platforms) {
    entries += std::string(entries.empty() ? "" : ",") +
               R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" + image.digest +
               R"(","size":)" + std::to_string(image.size) + R"(,"platform":{"architecture":")" + arch +
               R"(","os":"linux"}})";
  }
  // Only stores the index as a blob. To give it a tag, pass the returned digest to `tags`, with
  // the size from `size_of`.
  return blob(R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)" + entries +
              "]}");
}

// Writes `index.json` anew, so a second call drops the earlier tags; pass all of them at once. The
// strings enter the JSON unescaped and must not contain quotes or backslashes.
void OciLayout::tags(const std::vector<std::tuple<std::string, std::string, std::string, std::size_t>>& named) {
  std::string entries;
  for (const auto& [tag, digest, type, size] : named) {
    entries += std::string(entries.empty() ? "" : ",") + R"({"mediaType":")" + type + R"(","digest":")" + digest +
               R"(","size":)" + std::to_string(size) + R"(,"annotations":{"org.opencontainers.image.ref.name":")" +
               tag + R"("}})";
  }
  write_file(dir_ / "index.json", R"({"schemaVersion":2,"manifests":[)" + entries + "]}");
}

// Expects a digest as returned by `blob`, prefix included. Throws when no such blob is stored.
std::size_t OciLayout::size_of(const std::string& digest) const {
  return fs::file_size(dir_ / "blobs" / "sha256" / digest.substr(7));
}

}  // namespace kavrik::oci::testsupport
