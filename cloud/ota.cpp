#include "cloud/ota.h"

#include <atomic>
#include <cstdio>

#include "cloud/peers.h"
#include "cloud/records.h"
#include "core/dev_opencpu.h"
#include "core/log.h"

namespace {

std::atomic<int> ota_mode_flag{0};

// Answers a request whose job this build cannot run: result 0 (failed).
void answer_not_available(const char* id, const uint8_t* rec, const char* what) {
  mlog(LOG_ERROR, "ota: %s firmware update is not available in this build\n", what);
  uint8_t out[kOtaResponseLen];
  int len = 0;
  build_ota_response(rec, 0, out, &len);
  dmsg("hex_len = %d\r\n", 2 * len);
  dmsg(" id: %s \r\n", id);
  char imei[32];
  if (cloudpeer::imei(imei, sizeof imei) < 10) {
    dmsg("IMEI get failed \r");
    return;
  }
  char topic[kTopicMax];
  std::snprintf(topic, sizeof topic, kTopicOtaResp, imei, id);
  char text[2 * kOtaResponseLen + 1];
  int n = record_to_hex(out, len, text, sizeof text);
  dmsg(" \r\n mqtt_post: %s \r\n", text);
  dev_mqtt_post(topic, text, n);
}

}  // namespace

int get_ota_mode() { return ota_mode_flag.load(); }

int set_ota_mode(int v) {
  ota_mode_flag = v;
  return v;
}

void iot_ota_task_handle(const char* id, const uint8_t* rec, int len) {
  if (!id || !rec) return;
  set_ota_mode(1);
  uint8_t target = rec[8];
  uint16_t url_len = get_u16(rec, 9);
  dmsg("IoTVersion =%x \r\n", get_u32(rec, 0));
  dmsg("TargetAddress =%d \r\n", target);
  dmsg("dataValidLength =%d \r\n", url_len);
  const char* what = nullptr;
  switch (target) {
    case 1:
      dmsg(" ## OTA_MC \r");
      what = "motor controller";
      break;
    case 3:
      dmsg(" ## OTA_Display \r");
      what = "display";
      break;
    case 6:
      dmsg(" ## OTA_OPENCPU \r");
      what = "module";
      break;
    case 7:
      dmsg(" ## OTA_BLE \r");
      break;
    case 8:
      dmsg(" ## OTA_GD32 \r");
      what = "lock controller";
      break;
    default:
      break;
  }
  if (what) {
    if (url_len == 0) {
      dmsg(" ## body_len = 0 \r");
    } else if (11 + url_len > len) {
      mlog(LOG_ERROR, "ota request %s refused: %d URL bytes announced, %d received\n", id, url_len,
           len > 11 ? len - 11 : 0);
    } else {
      answer_not_available(id, rec, what);
    }
  }
  set_ota_mode(0);
}
