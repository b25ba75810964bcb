/*
 * Carries out the host side of VM networking: it finds or builds the bridge, makes and raises TAP
 * devices, and adds or removes the iptables rules of port forwards. Work goes through the
 * CommandRunner, except that TapLinks::Kernel makes, attaches and raises devices by ioctl, and the
 * bridge name is checked with the kernel directly. Steps a VM cannot do without return an error
 * text; the rest run as best effort. A bridge has to be ensured before a device is attached to it,
 * and a device created before it is attached or raised. LocalNetwork keeps no record of what it
 * set up, so removal rebuilds names and rules from its arguments.
 */
#include "kavrik/network/host_ops.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/unique_fd.hpp>
#include <vorn_common/utf8.hpp>

#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

namespace kavrik {
namespace {

namespace vlog = vorn_common::log;

constexpr std::string_view kBridgeTarget = "kavrik_lib::network::local::bridge";
constexpr std::string_view kNatTarget = "kavrik_lib::network::local::nat";

// Serves error texts only, so arguments are not quoted: link, set, tap-vm1, up becomes "link set
// tap-vm1 up".
std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Present only when the check runs and exits with status 0.
bool rule_present(CommandRunner& runner, const std::vector<std::string>& check) {
  // A check that could not start counts as absent, so the caller goes on to try adding the rule.
  auto out = run_program(runner, "iptables", check);
  return out && out->success();
}

// The three rules of a forward; `op` is "-I" (PREROUTING at 1), "-A" or "-D".
std::vector<std::vector<std::string>> forward_rules(const PortForwardRule& r, bool add) {
  const std::string dest = r.ip_address + ":" + std::to_string(r.guest_port);
  const std::string host_port = std::to_string(r.host_port);
  // iptables -D finds a rule by its full specification, so removal must repeat the protocol, ports
  // and address of the add exactly. The position 1 belongs to the insert alone; it puts the
  // forward ahead of rules already in the chain.
  std::vector<std::string> pre = {"-t", "nat"};
  if (add) {
    pre.insert(pre.end(), {"-I", "PREROUTING", "1"});
  } else {
    pre.insert(pre.end(), {"-D", "PREROUTING"});
  }
  pre.insert(pre.end(), {"-p", r.protocol, "--dport", host_port, "-j", "DNAT", "--to-destination", dest});
  std::vector<std::string> output = {"-t",       "nat",  add ? "-A" : "-D",  "OUTPUT",  "-p",
                                     r.protocol, "-d",   "127.0.0.1",        "--dport", host_port,
                                     "-j",       "DNAT", "--to-destination", dest};
  std::vector<std::string> post = {
      "-t",       "nat",       add ? "-A" : "-D", "POSTROUTING", "-p",
      r.protocol, "-d",        r.ip_address,      "--dport",     std::to_string(r.guest_port),
      "-j",       "MASQUERADE"};
  // Callers run these by index: 0 is PREROUTING, 1 OUTPUT, 2 POSTROUTING.
  return {pre, output, post};
}

// True means the rule must be skipped. Callers then return success, so one refused forward does
// not stop a VM's setup or teardown, and the warning is the sign that it was left out.
bool refuse_protocol(const PortForwardRule& rule) {
  if (is_port_forward_protocol(rule.protocol)) return false;
  vlog::event(kNatTarget, vlog::Level::Warn, "Port forward refused: protocol must be \"tcp\" or \"udp\"",
              {{"protocol", rule.protocol}, {"host_port", rule.host_port}});
  return true;
}

// A fixed ASCII set: the answer does not depend on the locale, and a negative char needs no cast
// as it would for std::isspace.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// "<step> <device>: <the error's text>".
tl::unexpected<std::string> kernel_failure(std::string_view step, std::string_view device, int err) {
  return tl::unexpected(std::string(step) + " " + std::string(device) + ": " +
                        std::error_code(err, std::generic_category()).message());
}

// A request naming `device`; false for a name the kernel cannot hold.
bool name_request(ifreq& request, std::string_view device) {
  // IFNAMSIZ is 16 and counts the closing NUL, so 15 characters is the longest name. copy writes
  // no NUL; the zeroed request supplies it.
  if (device.empty() || device.size() >= IFNAMSIZ) return false;
  request = {};
  device.copy(request.ifr_name, device.size());
  return true;
}

// An ioctl, tried again when a signal cut it short; errno on failure.
template <class Arg>
int retrying_ioctl(int fd, unsigned long request, Arg arg) {
  while (::ioctl(fd, request, arg) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

// As `ip tuntap add dev <tap> mode tap`: a TAP device without packet
// information, kept when the descriptor that made it closes.
NetResult LocalNetwork::create_tap_in_kernel(std::string_view tap) {
  constexpr std::string_view kStep = "cannot create TAP device";
  ifreq request{};
  if (!name_request(request, tap)) return kernel_failure(kStep, tap, EINVAL);
  const vorn_common::UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!tun.valid()) return kernel_failure(kStep, tap, errno);
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (int err = retrying_ioctl(tun.get(), TUNSETIFF, &request); err != 0) return kernel_failure(kStep, tap, err);
  // Until this call succeeds, a newly made device lives only as long as the descriptor, so a
  // failure here leaves none behind when tun is closed.
  if (int err = retrying_ioctl(tun.get(), TUNSETPERSIST, 1); err != 0) return kernel_failure(kStep, tap, err);
  return {};
}

// As `ip link set <tap> master <bridge>`.
NetResult LocalNetwork::attach_in_kernel(std::string_view tap, std::string_view bridge) {
  constexpr std::string_view kStep = "cannot attach TAP device";
  ifreq request{};
  if (!name_request(request, bridge)) return kernel_failure(kStep, tap, EINVAL);
  const std::string name(tap);
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return kernel_failure(kStep, tap, errno);
  // SIOCBRADDIF takes the bridge by name and the new port by index. The request was therefore
  // filled with the bridge's name, and only the index comes from the TAP device.
  request.ifr_ifindex = static_cast<int>(index);
  // The socket carries no traffic; it is just a handle for the ioctl, and AF_UNIX does not depend
  // on IP support.
  const vorn_common::UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return kernel_failure(kStep, tap, errno);
  if (int err = retrying_ioctl(sock.get(), SIOCBRADDIF, &request); err != 0) return kernel_failure(kStep, tap, err);
  return {};
}

// As `ip link set <device> up`.
NetResult LocalNetwork::raise_in_kernel(std::string_view device) {
  constexpr std::string_view kStep = "cannot set link up";
  ifreq request{};
  if (!name_request(request, device)) return kernel_failure(kStep, device, EINVAL);
  const vorn_common::UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return kernel_failure(kStep, device, errno);
  if (int err = retrying_ioctl(sock.get(), SIOCGIFFLAGS, &request); err != 0) {
    return kernel_failure(kStep, device, err);
  }
  // SIOCSIFFLAGS sets the flags as a whole, so IFF_UP is added to the ones just read; sending it
  // alone would switch off others that can be changed this way.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (int err = retrying_ioctl(sock.get(), SIOCSIFFLAGS, &request); err != 0) {
    return kernel_failure(kStep, device, err);
  }
  return {};
}

// An exact match, so "TCP" is refused too. Both adding and removing a forward pass this test
// before the protocol becomes an iptables argument.
bool is_port_forward_protocol(std::string_view protocol) { return protocol == "tcp" || protocol == "udp"; }

NetResult LocalNetwork::run_ip(const std::vector<std::string>& args) {
  auto out = run_program(*runner_, "ip", args);
  // A program that did not start has no exit status or stderr to quote, so it gets its own text. A
  // failing run reads like "ip link set tap-vm1 up failed: no".
  if (!out) return tl::unexpected(start_failure_text(out.error()));
  if (!out->success()) return tl::unexpected(command_failure_text("ip " + join(args) + " failed: ", *out));
  return {};
}

namespace {

// What the kernel of this network namespace says the device `name` is,
// asked over netlink (as `ip -d link show` asks it): its link kind
// ("bridge", "tun", ... ; "" for a device of no kind, a physical one), none
// when there is no such device, or why it cannot tell. Never /sys/class/net:
// a namespace whose /sys was not mounted anew shows another namespace's
// devices there.
tl::expected<std::optional<std::string>, std::string> link_kind(const std::string& name) {
  // No device can have a name that long.
  if (name.empty() || name.size() >= IFNAMSIZ) return std::optional<std::string>();
  const vorn_common::UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock.valid()) return tl::unexpected(std::system_category().message(errno));
  // Header, link info and one name attribute lie next to each other so that a single sendto
  // carries them as one message. The interface index stays 0, which leaves the name to select the
  // device.
  struct {
    nlmsghdr header;
    ifinfomsg info;
    char attributes[RTA_SPACE(IFNAMSIZ)];
  } request{};
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.info.ifi_family = AF_UNSPEC;
  auto* attribute = reinterpret_cast<rtattr*>(request.attributes);
  attribute->rta_type = IFLA_IFNAME;
  // Lengths include the NUL: kavrik0 takes 8 bytes, plus 4 for the attribute header, so rta_len is
  // 12. The whole message is then 16 + 16 + 12 = 44 bytes. The longest name, 15 characters, just
  // fills the space reserved above.
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(name.size() + 1));
  std::memcpy(RTA_DATA(attribute), name.c_str(), name.size() + 1);
  request.header.nlmsg_len =
      static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof(ifinfomsg)) + RTA_ALIGN(attribute->rta_len));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return tl::unexpected(std::system_category().message(errno));
  }
  // One link's answer: its attributes, statistics included, fit well within.
  alignas(nlmsghdr) char answer[32 * 1024];
  ssize_t got = 0;
  do {
    // With MSG_TRUNC, recv returns the full length of the answer even if the buffer was too small,
    // which is what lets the size check below notice a cut message.
    got = ::recv(sock.get(), answer, sizeof answer, MSG_TRUNC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return tl::unexpected(std::system_category().message(errno));
  if (static_cast<std::size_t>(got) > sizeof answer) return tl::unexpected(std::string("netlink answer too long"));
  auto left = static_cast<unsigned>(got);
  for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, left);
       message = NLMSG_NEXT(message, left)) {
    if (message->nlmsg_type == NLMSG_ERROR) {
      // The kernel reports errors as negative errno values. ENODEV is a proper answer, "no such
      // device", and is kept apart from a failed query.
      const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
      if (error == ENODEV) return std::optional<std::string>();
      return tl::unexpected(std::system_category().message(error));
    }
    if (message->nlmsg_type != RTM_NEWLINK) continue;
    auto size = static_cast<unsigned>(IFLA_PAYLOAD(message));
    // The kind is nested: IFLA_LINKINFO holds a list of attributes of its own, and IFLA_INFO_KIND
    // is one of them. Each RTA_NEXT lowers the bytes left, which ends the walk at the edge of the
    // payload.
    for (auto* a = IFLA_RTA(static_cast<ifinfomsg*>(NLMSG_DATA(message))); RTA_OK(a, size); a = RTA_NEXT(a, size)) {
      if (a->rta_type != IFLA_LINKINFO) continue;
      auto inner = static_cast<unsigned>(RTA_PAYLOAD(a));
      for (auto* i = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(i, inner); i = RTA_NEXT(i, inner)) {
        if (i->rta_type != IFLA_INFO_KIND) continue;
        const auto* text = static_cast<const char*>(RTA_DATA(i));
        // strnlen stops at the NUL or at the end of the payload, whichever comes first.
        return std::optional<std::string>(std::string(text, ::strnlen(text, RTA_PAYLOAD(i))));
      }
    }
    // The device exists but names no kind. The empty string is not the same as none:
    // refuse_non_bridge lets none pass and turns this one down.
    return std::optional<std::string>(std::string());
  }
  return tl::unexpected(std::string("no answer from the kernel"));
}

// A device of the bridge's name that is something else (an operator's, say)
// is not the node's to replace or to attach guests to; one the kernel cannot
// describe is not taken for the bridge either.
NetResult refuse_non_bridge(const std::string& name) {
  // "tun" or a device without a kind is refused, "bridge" passes, and a failed query is an error.
  // A missing device passes as well, which is also how a recorded probe can report a bridge that
  // the kernel does not have.
  const auto kind = link_kind(name);
  if (!kind) return tl::unexpected("cannot tell whether host network device " + name + " is a bridge: " + kind.error());
  // Gone meanwhile: nothing of another's is there to leave alone.
  if (!*kind || **kind == "bridge") return {};
  vlog::event(kBridgeTarget, vlog::Level::Error, "Host device of the bridge's name is not a bridge, left alone",
              {{"bridge", name}});
  return tl::unexpected("host network device " + name + " is not a bridge; it is left alone");
}

}  // namespace

NetResult LocalNetwork::ensure_bridge(std::string_view bridge) {
  const std::string b(bridge);
  // A device of that name is there: what the probe below would find out,
  // without a process for every start.
  if (::if_nametoindex(b.c_str()) != 0) return refuse_non_bridge(b);
  // The runner's answer now decides: exit status 0 goes to the kind check, any other status means
  // the bridge is missing and has to be made, and a program that cannot start is an error rather
  // than a missing bridge.
  auto probe = run_program(*runner_, "ip", {"link", "show", b});
  if (!probe) return tl::unexpected(start_failure_text(probe.error()));
  if (probe->success()) return refuse_non_bridge(b);
  vlog::event(kBridgeTarget, vlog::Level::Info, "Creating bridge", {{"bridge", b}});
  // Creating and raising the bridge must succeed, since no guest could be attached without it. The
  // address, forwarding and NAT steps after it are best effort and do not fail the call.
  if (auto r = run_ip({"link", "add", b, "type", "bridge"}); !r) return r;
  if (auto r = run_ip({"link", "set", b, "up"}); !r) return r;
  run_best_effort(*runner_, "ip", {"addr", "add", std::string(kBridgeAddress), "dev", b}, "assign bridge IP");
  // The redirection into /proc needs a shell. Without IP forwarding the host would not route
  // packets between the bridge and its other interfaces.
  run_best_effort(*runner_, "sh", {"-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}, "enable IP forwarding");
  ensure_nat_rules(bridge);
  return {};
}

void LocalNetwork::ensure_nat_rules(std::string_view bridge) {
  const std::string b(bridge);
  run_best_effort(*runner_, "sh", {"-c", "echo 1 > /proc/sys/net/ipv4/conf/all/route_localnet"},
                  "enable route_localnet");
  // One list serves both -C and -A, so the check looks for exactly the rule that would be added
  // and repeated calls do not pile up copies. "! -o" leaves out traffic that stays on the bridge,
  // so guests see each other's own addresses.
  const std::vector<std::string> rule = {"POSTROUTING", "-s",        std::string(kBridgeSubnet), "!", "-o", b,
                                         "-j",          "MASQUERADE"};
  std::vector<std::string> check = {"-t", "nat", "-C"};
  check.insert(check.end(), rule.begin(), rule.end());
  if (!rule_present(*runner_, check)) {
    std::vector<std::string> add = {"-t", "nat", "-A"};
    add.insert(add.end(), rule.begin(), rule.end());
    run_best_effort(*runner_, "iptables", add, "add iptables rule");
  }
  // One rule accepts packets coming from the guests and the other those going to them; a
  // connection needs both directions.
  ensure_forward_rule({"-i", b, "-j", "ACCEPT"});
  ensure_forward_rule({"-o", b, "-j", "ACCEPT"});
}

void LocalNetwork::ensure_forward_rule(const std::vector<std::string>& rule) {
  std::vector<std::string> check = {"-C", "FORWARD"};
  check.insert(check.end(), rule.begin(), rule.end());
  if (rule_present(*runner_, check)) return;
  // Position 1 puts the accept ahead of any rule already in FORWARD that would drop the packet;
  // appended, it might not be reached.
  std::vector<std::string> insert = {"-I", "FORWARD", "1"};
  insert.insert(insert.end(), rule.begin(), rule.end());
  run_best_effort(*runner_, "iptables", insert, "insert iptables FORWARD rule");
}

tl::expected<std::vector<std::string>, std::string> LocalNetwork::list_bridge_members(std::string_view bridge) {
  auto out = run_program(*runner_, "ip", {"link", "show", "master", std::string(bridge)});
  if (!out) return tl::unexpected(start_failure_text(out.error()));
  // A failing ip run reads as a bridge without members, so callers cannot tell a missing bridge
  // from an empty one.
  if (!out->success()) return std::vector<std::string>{};
  return parse_bridge_members(vorn_common::utf8::make_valid(out->out));
}

std::vector<std::string> parse_bridge_members(std::string_view text) {
  std::vector<std::string> members;
  // The line "5: tap-01234567: <BROADCAST>" has the first word "5:" and yields tap-01234567. An
  // indented "link/ether ..." line is skipped, as its first word does not end with a colon. A last
  // line without a newline is still read, and the text then becomes empty and ends the loop.
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size() && words.size() < 2) {
      while (i < line.size() && is_space(line[i])) ++i;
      std::size_t start = i;
      while (i < line.size() && !is_space(line[i])) ++i;
      if (i > start) words.push_back(line.substr(start, i - start));
    }
    // Words are stored only when they have at least one character, so back() has something to
    // read.
    if (words.size() < 2 || words[0].back() != ':') continue;
    std::string_view member = words[1];
    while (!member.empty() && member.back() == ':') member.remove_suffix(1);
    members.emplace_back(member);
  }
  return members;
}

NetResult LocalNetwork::create_tap(std::string_view tap) {
  if (links_ == TapLinks::Kernel) return create_tap_in_kernel(tap);
  return run_ip({"tuntap", "add", "dev", std::string(tap), "mode", "tap"});
}

NetResult LocalNetwork::attach_tap_to_bridge(std::string_view tap, std::string_view bridge) {
  if (links_ == TapLinks::Kernel) return attach_in_kernel(tap, bridge);
  return run_ip({"link", "set", std::string(tap), "master", std::string(bridge)});
}

NetResult LocalNetwork::set_link_up(std::string_view device) {
  if (links_ == TapLinks::Kernel) return raise_in_kernel(device);
  return run_ip({"link", "set", std::string(device), "up"});
}

NetResult LocalNetwork::delete_tap(std::string_view tap) {
  // Deletion runs ip in both TapLinks modes. A device that is already gone makes the command fail,
  // yet the call succeeds, so teardown can be repeated.
  run_best_effort(*runner_, "ip", {"link", "delete", std::string(tap)}, "delete TAP device");
  return {};
}

NetResult LocalNetwork::add_port_forward(const PortForwardRule& rule) {
  if (refuse_protocol(rule)) return {};
  // ensure_nat_rules runs only when the bridge is created, so with a bridge that was already there
  // this may be the first time the setting is made.
  run_best_effort(*runner_, "sh", {"-c", "echo 1 > /proc/sys/net/ipv4/conf/all/route_localnet"},
                  "enable route_localnet");
  const auto rules = forward_rules(rule, true);
  run_best_effort(*runner_, "iptables", rules[0], "PREROUTING DNAT rule");
  run_best_effort(*runner_, "iptables", rules[1], "OUTPUT DNAT rule");
  run_best_effort(*runner_, "iptables", rules[2], "POSTROUTING MASQUERADE rule");
  vlog::event(kNatTarget, vlog::Level::Info, "Port forward configured",
              {{"host_port", rule.host_port}, {"guest_port", rule.guest_port}});
  return {};
}

NetResult LocalNetwork::remove_port_forward(const PortForwardRule& rule) {
  if (refuse_protocol(rule)) return {};
  // The rule must hold the same address, ports and protocol as when it was added. route_localnet
  // stays on, because it covers the whole host and other VMs' forwards depend on it.
  const auto rules = forward_rules(rule, false);
  run_best_effort(*runner_, "iptables", rules[0], "remove PREROUTING DNAT rule");
  run_best_effort(*runner_, "iptables", rules[1], "remove OUTPUT DNAT rule");
  run_best_effort(*runner_, "iptables", rules[2], "remove POSTROUTING MASQUERADE rule");
  return {};
}

HostNetworkOps local_network_ops(CommandRunner& runner, TapLinks links) {
  // The three handles share ownership of one object, which lives until the last of them is
  // dropped.
  auto local = std::make_shared<LocalNetwork>(runner, links);
  return {local, local, local};
}

}  // namespace kavrik
