// Modem NV and EFS provisioning check.
#pragma once

int check_default_nv();
