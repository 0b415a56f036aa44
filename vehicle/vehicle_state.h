// The vehicle state store.
#pragma once

void check_sys_status();
