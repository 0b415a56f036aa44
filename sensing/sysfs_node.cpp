/*
 * Writes a sysfs node first and records the attempt afterwards, so failed writes are recorded too,
 * with ok true only for result 1.
 */
#include "sensing/sysfs_node.h"

#include "core/sysutil.h"
#include "platform/actions.h"

int sensing_write_node(const char* device_path, const char* text) {
  int rc = set_file_buf(device_path, "%s", text);
  plat::record_event("sysfs_write", "\"path\":" + plat::json_str(device_path) +
                                        ",\"value\":" + plat::json_str(text) +
                                        ",\"ok\":" + (rc == 1 ? "true" : "false"));
  return rc;
}
