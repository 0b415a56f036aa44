// The dealer and factory test line /dev/ttyHSL3 (115200 baud): its receiver
// and handler threads, the 29-entry command table, the factory test mode that
// the polls and background tasks pause for, the LED tests and the production
// marks read from the modem's NV items.
#pragma once

#include <cstdint>

#include "core/dev_opencpu.h"
#include "core/export.h"

// Opens the line and starts its handler and receiver threads; 1, or 0 when the
// line cannot be opened. Called by the host, not by the start-up sequence.
IOT_API int init_factory_usart();
// Writes to the line under its write mutex; the number written, 0 when closed.
int write_data_to_ecu(const uint8_t* bytes, int len);
int ecu_usart_CloseCom();
int opencpu_ECU_recv_register(line_recv_fn handler);
int dev_ECU_recv_handler(const uint8_t* frame, int len);
int init_pelta_ecu();
// Start-up step: the factory-test banner; 1.
int factory_test_init();

// The factory test mode: 0 at every start, 1 while the dealer tool has the
// module to itself. set_factory_mode stores MODE and returns it.
int get_factory_mode();
int set_factory_mode(int mode);

// Network LED on (the tidy report and the LED test).
int set_net_led();

// Production marks in the modem's NV items 50003, 50004, 50005: 1 when set.
IOT_API int check_lte_calibration();
IOT_API int check_PCBA_test1();
IOT_API int check_PCBA_test2();

// Requests on this line (the awaited id is always 1 and nothing on the line
// answers it, so they end by time-out): waits WAIT_S seconds / 100 ms.
int request_ecu_data(uint16_t unused_id, const uint8_t* request, int len, int wait_s,
                     uint8_t* answer);
int request_ecu_ms_data(uint16_t unused_id, const uint8_t* request, int len, int unused,
                        uint8_t* answer);

// One received dealer frame through the command table (the handler thread's
// step); 1 when a command ran.
int factory_dispatch(const uint8_t* frame, int len);
