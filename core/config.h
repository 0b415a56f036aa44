// Settings store: the INI file "iot/conf/iot.ini" (section IotCfg), its typed
// accessors with defaults and clamps, the in-memory flags and the side files.
#pragma once

#include <cstdint>

constexpr const char* kIniPath = "iot/conf/iot.ini";  // relative: the host changes into the root
constexpr const char* kIniSection = "IotCfg";
constexpr int kIniValueMax = 63;  // longest line content the store reads or matches

struct MqttConf {
  char hostip[64];
  uint16_t port;
  int32_t keepalive;
  char user_name[32];
  char user_pass[32];
};

// INI operations. Readers parse an immutable snapshot of the loaded copy and
// never wait for a write; loads and writes are serialised among themselves. A
// write replaces the file atomically (temporary file, fsync, rename, mode
// 0600), updates its last good copy "<file>.bak" the same way and makes what
// it wrote the new snapshot.
int iniFileLoad(const char* path);
void iniFileFree();
int iniGetString(const char* section, const char* key, char* out, int cap, const char* def);
int iniGetInt(const char* section, const char* key, int def);
double iniGetDouble(const char* section, const char* key, double def);
// 1 when written; 0 without a loaded copy or on a write failure, and 0 with a
// log line naming the key for a value the reader would not return exactly as
// given (CR or LF, an unquoted '#' or ';', surrounding blanks or quotes, an
// empty value, a line over 63 characters). Writing a key replaces its whole
// first line (its comment stays when the value leaves it a comment) and drops
// the section's other lines of that key, so the file keeps one line per key.
int iniSetString(const char* section, const char* key, const char* value);
int iniSetInt(const char* section, const char* key, int value, int base);
// Test seam: called by every settings write just before it replaces the file
// (where the fsync takes its time); null removes it.
void ini_set_write_seam_for_test(void (*fn)());

// Loads the settings file; when it cannot be loaded (missing, unreadable, over
// 1 MiB, no IotCfg section) its last good copy is loaded instead, with an
// error line, and put back in its place.
int init_iotconfig();

// Broker settings. The text setters refuse (0, failure line) a text longer
// than its reader takes (host 63, user name and password 31 characters).
int get_mqttinfo(MqttConf* conf);
int get_test_mqttinfo(MqttConf* conf);
int get_official_mqttinfo(MqttConf* conf);
int set_domain_name(const char* host);
int set_port_number(int port);
int set_user_name(const char* name);
int set_user_pass(const char* pass);
int set_test_domain_name(const char* host);
int set_test_port_number(int port);
int set_official_domain_name(const char* host);
int set_official_port_number(int port);

// TLS to the broker (an addition to the original settings, off by default).
// MqttTls=1: the session connects with ssl:// and verifies the broker's
// certificate and host name; 0, empty or missing: plain tcp://; any other
// value: TLS, with a log line. MqttCaFile: the CA
// certificates (a device path) the broker is verified against; empty or
// missing: the system's CA store.
struct MqttTlsConf {
  int tls;           // 1 or 0
  char ca_file[64];  // device path, "" for the system store
};
int get_mqtt_tls_conf(MqttTlsConf* conf);  // 1 (the defaults stand in for missing keys)

// Typed settings.
int get_sensor_level();
int set_sensor_level(int level);
// Wired at start-up by the service: applies a new sensor level (0..9) to the
// motion sensors, with the fixed parameters 10 and 60.
void set_sensor_level_sink(int (*apply)(int level, int p1, int p2));
int get_gps_interval();
int set_gps_interval(int v);
int get_lowpower_threshold();
int set_lowpower_threshold(int v);
int get_backupbattery_interval();
int set_backupbattery_interval(int v);
int get_backupbattery_capacity();
int set_backupbattery_capacity(int v);
int get_sleep_interval();
int set_sleep_interval(int v);
int get_enable_check_nv();
int set_enable_check_nv();
int get_bt_auth();
int get_bleauth();
int set_bt_auth(int v);
int get_systerm_backup();
int set_systerm_backup(int v);
int get_lte_reboot_timeout();
int set_lte_reboot_timeout(int v);
int get_bt_auth_timeout();
int set_bt_auth_timeout(int v);
int get_workingMode();
int set_workingMode(int v);
int get_mqtt_report_interval();
int set_mqtt_report_interval(int v);
int get_tidyData_report_interval();
int set_tidyData_report_interval(int v);
int get_battery_report_interval();
int set_battery_report_interval(int v);
// Text getters copy at most min(63, cap - 1) characters; 0 when the key is missing.
int get_order_number(char* out, int cap);
int set_order_number(const char* text);
int get_backup_bms_model(char* out, int cap);
int set_backup_bms_model(const char* text);

// Flags kept in memory only.
int get_TestMode();
void set_TestMode(int v);
// 1 when the bike is activated (WorkingMode 1) or in test mode: the gate of
// the network, session, report and vehicle-state work.
int working_or_test_mode();
// The same gate of the supervision checks, with its trace: " test mode" when
// only test mode opens it, " waiting activity" (and 0) when it is closed.
int activity_gate();
// The checknv switch as read when the settings were loaded (1 until a file is loaded).
int check_factory_booting();

// Side files.
int get_so_libiot(char* out, int cap);  // cap >= 65
int set_so_libiot(const char* name);
int save_auth_data(const uint8_t* bytes, int len);
int load_auth_data(uint8_t* buf, int cap);
void load_auth_data_from_file();
int set_usb_debugauth(int flag);
int get_lte_ftm_mode();

// Hold on settings writes (iot.ini and its side files): waits until no write
// is in progress; until released, writers wait before they begin. Taken
// around a power-off and the entry into sleep, so neither meets a half-done write.
void settings_write_hold();
void settings_write_release();

// General file operations (device paths).
int rewrite_buf2file(const char* path, const char* text);
int write_buf2file(const char* path, const void* bytes, int len);
int read_file2buf(const char* path, void* buf, int cap);
int get_filesize(const char* path);
