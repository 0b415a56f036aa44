// Periodic uplink reports.
#pragma once

int init_rk410x();
