// Changing the broker as one change of the settings store: the cloud's server
// switch, the bike bus's server profile and the phone app's server switch all
// go through here.
#pragma once

// One setting of a change: its key (to put the old value back) and how it is
// written, with a text or with a number.
struct SettingWrite {
  const char* key;
  int (*set_text)(const char* value);  // used when not null
  const char* text;
  int (*set_number)(int value);  // otherwise this
  int number;
};

// Writes the N settings in order. Every one is stored, or none stays: on the
// first write the store refuses or fails, the values written before it are
// put back (a key that was missing is removed again) and the result is 0,
// with an error line naming WHAT and the key. 1 when all were stored.
int store_settings(const SettingWrite* writes, int n, const char* what);

// The broker's host and port and, when not null, its user name and password
// (MqttHost, MqttPort, MqttUserName, MqttUserPass) as one change.
int store_broker_settings(const char* host, int port, const char* user, const char* pass);
