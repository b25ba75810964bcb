// Stand-in for virtiofsd, the host daemon that serves a directory to a guest
// over virtiofs (no such program is packaged for this host). It takes the
// three arguments the storage setup passes:
//   --socket-path=<path>  --shared-dir=<dir>  --cache=auto
// checks that the shared directory exists, creates and listens on the Unix
// socket (the readiness signal the setup waits for) and then waits until it
// is killed. It serves nothing.
//
// Fault knobs (environment):
//   VIRTIOFSD_STANDIN_NO_SOCKET=1        never create the socket (keeps waiting)
//   VIRTIOFSD_STANDIN_EXIT_AT_ONCE=<n>   exit with status n before anything else
//   VIRTIOFSD_STANDIN_EXIT_AFTER_MS=<ms> exit with status 1 after ms
//                                        milliseconds without creating the socket
// Exit status 2 for a wrong command line.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* knob(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

bool take(const std::string& arg, const char* prefix, std::string& out) {
  const std::size_t n = std::strlen(prefix);
  if (arg.compare(0, n, prefix) != 0) return false;
  out = arg.substr(n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* code = knob("VIRTIOFSD_STANDIN_EXIT_AT_ONCE")) return std::atoi(code);
  std::string socket_path, shared_dir, cache;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!take(arg, "--socket-path=", socket_path) && !take(arg, "--shared-dir=", shared_dir) &&
        !take(arg, "--cache=", cache)) {
      std::fprintf(stderr, "virtiofsd stand-in: unexpected argument %s\n", arg.c_str());
      return 2;
    }
  }
  struct stat st {};
  if (socket_path.empty() || cache != "auto" || ::stat(shared_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "virtiofsd stand-in: needs --socket-path, an existing --shared-dir and --cache=auto\n");
    return 2;
  }
  if (const char* ms = knob("VIRTIOFSD_STANDIN_EXIT_AFTER_MS")) {
    ::usleep(static_cast<useconds_t>(std::atoi(ms)) * 1000);
    return 1;
  }
  if (knob("VIRTIOFSD_STANDIN_NO_SOCKET") == nullptr) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || socket_path.size() >= sizeof addr.sun_path) return 1;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
      std::perror("virtiofsd stand-in: socket");
      return 1;
    }
  }
  for (;;) ::pause();
}
