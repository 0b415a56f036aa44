/*
 * Changes the default route through shell commands and rewrites the resolver file under the mapped
 * root, with 1 for success and 0 for failure. Addresses and interface names are checked before
 * they enter a command or the file, because both are built as plain text.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/actions.h"
#include "platform/paths.h"

namespace plat {
namespace net {

namespace {
bool is_ipv4(const char* s) {
  in_addr a;
  return s && inet_pton(AF_INET, s, &a) == 1;
}
bool is_ip(const char* s) {
  in6_addr a6;
  return is_ipv4(s) || (s && inet_pton(AF_INET6, s, &a6) == 1);
}
}  // namespace

bool valid_ifname(const char* name) {
  if (!name) return false;
  size_t n = std::strlen(name);
  // Linux limits a name to 15 characters, as IFNAMSIZ is 16 with the terminating zero.
  if (n < 1 || n > 15) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

int del_default_route() { return host_shell("ip route del default") == 0 ? 1 : 0; }

int add_default_route(const char* via, const char* dev) {
  if (!is_ipv4(via) || !valid_ifname(dev)) return 0;
  // The longest command fits: 25 characters of fixed text, 15 of address, 5 for " dev " and 15 of
  // name make 60, plus the zero.
  char cmd[96];
  std::snprintf(cmd, sizeof cmd, "ip route add default via %s dev %s", via, dev);
  return host_shell(cmd) == 0 ? 1 : 0;
}

int write_resolver(const char* primary, const char* secondary) {
  if (!is_ip(primary)) return 0;
  // A secondary that is null, empty or not an address is dropped and the primary is still written.
  bool second = secondary && *secondary && is_ip(secondary);
  std::string text = std::string("nameserver ") + primary + "\n";
  if (second) text += std::string("nameserver ") + secondary + "\n";
  std::string extra =
      "\"path\":\"/etc/resolv.conf\",\"lines\":[" + json_str(std::string("nameserver ") + primary);
  if (second) extra += "," + json_str(std::string("nameserver ") + secondary);
  extra += "]";
  // Recorded before the file is touched, so the event appears even when the write then fails.
  record_event("resolver", extra);
  // Written whole into a temporary file and renamed, so readers never see half a file.
  std::string target = path("/etc/resolv.conf");
  std::string tmp = target + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return 0;
  }
  return 1;
}

}  // namespace net
}  // namespace plat
