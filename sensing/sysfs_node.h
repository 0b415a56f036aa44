// Writes of the GNSS engine and the motion sensors to sysfs nodes (the LNA
// GPIO, the sensors' switches and parameters): through set_file_buf on the
// mapped device path, and recorded as a platform event like every sysfs write.
#pragma once

// 1 when TEXT was written to the node at DEVICE_PATH.
int sensing_write_node(const char* device_path, const char* text);
