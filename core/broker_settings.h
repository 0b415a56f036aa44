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

// ---- a new broker on trial -------------------------------------------------------
//
// A broker setting changed from outside (the cloud's server switch, the bike
// bus's server profile, the phone app's server switch) is on trial until the
// first subscribed session with it. The broker settings as they were before are
// kept as the last good copy; when no session comes within BrokerTrialSeconds
// (default 600) of trying the new settings while the data link is up, or the
// broker refuses the login BrokerTrialRefusals times (default 3), the last good
// copy is put back, with an error line and an event for the cloud (event
// record code 4, see broker_trial_event). The state lives in
// /iot/conf/broker.trial (mode 0600: it holds the previous password), so a
// restart or a power cut continues the trial where it was.

// Stores WRITES (keys among MqttHost, MqttPort, MqttUserName, MqttUserPass,
// MqttOfficialHost, MqttOfficialPort) as one change and puts them on trial.
// When a trial runs already, the copy it kept stays the last good one. 1
// stored; 0 nothing changed (the trial state is as it was).
int store_broker_switch(const SettingWrite* writes, int n, const char* what);

enum BrokerTrialState { kTrialNone = 0, kTrialRunning = 1, kTrialRolledBack = 2 };
// Why the previous settings were put back (bytes 7-8 of the event record).
enum BrokerTrialReason { kTrialTimedOut = 1, kTrialLoginRefused = 2 };

struct BrokerTrialStatus {
  int state;      // BrokerTrialState
  int serial;     // counts trials; a client is tied to the one it was built under
  int seconds;    // seconds the new settings have been tried
  int refusals;   // logins the broker refused
  int reason;     // BrokerTrialReason once rolled back
  int good_port;  // port of the last good copy
};
void broker_trial_status(BrokerTrialStatus* out);
// Reads the trial state from its file (start-up; tests after a simulated restart).
void broker_trial_load();
// A client is being built from the settings as stored now: the serial of the
// trial it tries, 0 when none runs.
int broker_trial_client();
// The broker settings a new client connects with (CONF, as get_mqttinfo) and
// the serial of their trial (SERIAL, 0 none), read together.
struct MqttConf;
int broker_trial_client_settings(MqttConf* conf, int* serial);
// A session of a client built under SERIAL was subscribed: the trial passed.
void broker_trial_subscribed(int serial);
// The broker refused the login (CONNACK code CODE) of a client built under SERIAL.
void broker_trial_refused(int serial, int code);
// Once per health-check pass while the data link is up and a client built
// under SERIAL exists: counts the time. 1 when the trial failed now and the
// previous settings are back in the store (the session is to be rebuilt).
int broker_trial_tick(int serial);
// 1 when a rollback has not been told to the cloud yet (REASON and the
// restored PORT filled in).
int broker_trial_event(int* reason, int* port);
// The event went out: forgotten.
void broker_trial_event_sent();
