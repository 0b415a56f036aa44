// Routes and resolver of the data link. The sim backend records each action
// in the platform events and changes only the sandbox (its /etc/resolv.conf);
// the device backend changes the system.
#pragma once

namespace plat {
namespace net {

// True for a network interface name that is safe to place in a command
// (1 to 15 characters of letters, digits, '_', '-', '.').
bool valid_ifname(const char* name);

// "ip route del default". 1 on success, else 0.
int del_default_route();
// "ip route add default via VIA dev DEV"; VIA must be an IPv4 address text and
// DEV a valid interface name, otherwise nothing runs and 0 is returned.
int add_default_route(const char* via, const char* dev);
// Writes "nameserver PRIMARY" and, when given, "nameserver SECONDARY" to
// /etc/resolv.conf (mapped). Both must be IP address texts. 1 on success.
int write_resolver(const char* primary, const char* secondary);

}  // namespace net
}  // namespace plat
