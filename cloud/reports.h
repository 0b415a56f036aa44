// Periodic uplink reports (tidy and battery schedules), the event record and
// the common record.
#pragma once

#include "cloud/records.h"

int init_rk410x();  // starts the tidy, battery and recovery threads; 1

int post_iot_tidy_data_message(int unused);
// One tidy record, waiting at most TIMEOUT_MS for the broker's acknowledgement
// of it: 1 when acknowledged (the backup-battery cycle's report before sleep).
int post_iot_tidy_data_acked(int timeout_ms);
int post_iot_battery_data_message(int unused);
int post_iot_event_trigger_message(int event);
int post_iot_common_data_message();

// One scheduling pass each.
void tidy_data_report_loop();
void battery_data_report_loop();
void* tidy_data_report_task(void* arg);
void* battery_data_report_task(void* arg);

// The position of a report: the GNSS fix, or the serving cell without one.
void report_position(PositionValues* pos);
// The values of the next tidy record (takes two codes from the error-code queue).
void gather_tidy_values(TidyValues* v);

// Pass counters (for traces and tests).
unsigned tidy_report_count();
unsigned battery_report_count();
