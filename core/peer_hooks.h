// Test replacements of single foreign operations in a subsystem's peers.cpp:
// HOOKS is the subsystem's atomic pointer to its PeerHooks record; when the
// named member is set, the peer returns what the replacement returns.
#pragma once

#define IOT_PEER_HOOK(hooks, name, ...)               \
  do {                                                \
    const auto* h_ = (hooks).load();                  \
    if (h_ && h_->name) return h_->name(__VA_ARGS__); \
  } while (0)
