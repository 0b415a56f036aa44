// What the modem subsystem takes from the other subsystems, in one place:
// the factory test flag, the MQTT session and the BLE chip's MAC address.
#pragma once

#include <cstdint>

namespace modempeer {

// Vehicle links.
int factory_mode();         // 1 while the factory test mode is on
int bt_mac(uint8_t* out6);  // 1 with the BLE chip's MAC address in OUT6

// Cloud link.
void free_mqtt();             // ends the MQTT session (before a redial)
int mqtt_connected();         // 1 when connected and subscribed
int mqtt_client_connected();  // 1 when a client exists and is connected

}  // namespace modempeer
