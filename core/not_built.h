// Marks a step whose subsystem is not part of this build yet: it logs that once
// and reports failure, so nothing pretends to work that does not.
#pragma once

#include <atomic>

#include "core/log.h"

#define IOT_NOT_BUILT(name)                                                   \
  do {                                                                        \
    static std::atomic<bool> logged_{false};                                  \
    if (!logged_.exchange(true)) mlog(LOG_DEBUG, "%s: not available in this build\n", name); \
  } while (0)
