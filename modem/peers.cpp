// The modem subsystem's peers: the one file of modem/ that includes other
// subsystems' headers.
#include "modem/peers.h"

#include "cloud/mqtt_session.h"
#include "vehicle/factory_line.h"
#include "vehicle/mcu_link.h"

namespace modempeer {

int factory_mode() { return get_factory_mode(); }
int bt_mac(uint8_t* out6) { return get_bt_mac_info(out6); }

void free_mqtt() { ::free_mqtt(); }
int mqtt_connected() { return get_mqqt_connected(); }
int mqtt_client_connected() { return ::mqtt_client_connected(); }

}  // namespace modempeer
