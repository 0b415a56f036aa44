// Module self-update: the two library slots and the selector, the cloud road
// (an OTA job for target 6), the bus road (message 0x0007 transfers), the system
// backup after an update and the host's rollback note.
#pragma once

#include <cstdint>

constexpr const char* kLibSlotA = "/iot/lib/libIotSvr.so";
constexpr const char* kLibSlotB = "/iot/lib/libIotSvrEx.so";
// Written by the host when it went back to the previous library; read and
// removed by the service at its next start.
constexpr const char* kRollbackNote = "/iot/conf/libiot.rollback";
// Written by the service at its first subscribed session ("pid=N lib=PATH"):
// the host keeps a library on trial once its own service process marked it.
constexpr const char* kProvenMarker = "/run/libiot.proven";
// The host's trial state: "good=PATH" names the last library that proved itself.
constexpr const char* kHostTrialState = "/iot/conf/iot-host.state";
constexpr int kFirmwareMax = 1048576;  // image bytes a bus transfer can carry

struct FirmwareInfo {
  uint32_t received;  // image bytes received
  uint32_t length;    // announced image length (CRC included)
  uint8_t image[kFirmwareMax];
};
FirmwareInfo* get_firmware_info();

// The cloud road, run by the OTA job for target 6.
void handle_openCPU_ota_task(const char* id, const uint8_t* rec, int len);
// One transfer command of message 0x0007 from LINE (0 dealer line, 1 lock
// controller line, 2 BLE chip); replies on the same line; returns 0.
int handle_opencpu_upgrade_task(int line, const uint8_t* frame, int len);

// The selector as get_so_libiot reads it (OUT of 65 bytes); 1 when readable.
int get_so_filename(char* out);

enum class Road { cloud, bus };
// The slot (device path) a road writes: by the selector text (null when it
// cannot be read), never the library that is running (RUNNING_TYPE 1 slot A,
// 2 slot B, 0 another file).
const char* choose_library_slot(Road road, const char* selector, int running_type);

// System partition backup after a self-update; 2 on success, 0 otherwise.
int ota_opencpu_recovery_handle();
// Logs the host's rollback note, if there is one, clears the system-backup
// flag and removes the note.
void report_host_rollback();
// Marks the first subscribed session of this process for the host (once).
void report_session_proven();
// 1 when the running library has proved itself (its first subscribed session in
// this process) or is not on trial (the host keeps no proven library, or the
// proven one is the running one); 0 while it is on trial.
int self_update_library_proven();
// Test hook: forgets this process's session mark and sets the running library's
// type (1 slot A, 2 slot B, 0 none; -1 goes back to asking the loader).
void self_update_reset_for_test(int running_type);
// Removes what a download or install cut short left beside its destination
// (the temporary files of the two library slots and of the bootloader images);
// called at start-up, before any update runs.
void clear_update_leftovers();
