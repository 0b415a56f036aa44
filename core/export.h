// Marks the functions that the host process may call (everything else is hidden).
#pragma once

#define IOT_API extern "C" __attribute__((visibility("default")))
