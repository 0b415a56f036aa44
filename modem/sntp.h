// Network time and the online test.
#pragma once

int load_sntp();
