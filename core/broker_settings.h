// Switching the broker as one change of the settings store: the cloud's
// server switch and the bike bus's server profile both go through here.
#pragma once

// Stores the broker's host and port and, when not null, its user name and
// password. Every value is written, or none stays: on the first write the
// store refuses or fails, the values written before it are put back and the
// result is 0 (with an error line naming the key). 1 when all were stored.
int store_broker_settings(const char* host, int port, const char* user, const char* pass);
