// The lock-controller line /dev/ttyHSL1, gateway to the bike bus: receiver,
// handler and dispatcher threads, requests with answers, the 50-frame poll.
#pragma once

#include <cstdint>

#include "core/dev_opencpu.h"
#include "core/export.h"

int init_lock_usart();
int write_data_to_GD(const uint8_t* bytes, int len);    // bytes written, 0 closed
int write_data_to_lock(const uint8_t* bytes, int len);  // the same, other label
int lock_write_com(const uint8_t* bytes, int len);
int opencpu_GD32_recv_register(line_recv_fn handler);
int dev_GD32_recv_handler(const uint8_t* frame, int len);
int lock_usart_CloseCom();

// One request: sends REQUEST and waits WAIT_S seconds for the frame carrying
// AWAITED_ID; returns its length (data length + 10) copied into ANSWER (256
// bytes), or 0.
int request_lock_com(uint16_t awaited_id, const uint8_t* request, int len, int wait_s,
                     uint8_t* answer);
// The same with a 100 ms wait (the fourth argument is ignored).
int request_lock_ms_data(uint16_t awaited_id, const uint8_t* request, int len, int unused,
                         uint8_t* answer);
// A strict request: only a frame carrying AWAITED_ID from FROM to TO, received
// after REQUEST was written, is its answer (a late answer to an earlier
// request, a copy of one, or another node's frame never completes it).
// Waits WAIT_MS; the answer's length, or 0.
int request_lock_answer(uint16_t awaited_id, uint8_t from, uint8_t to, const uint8_t* request,
                        int len, int wait_ms, uint8_t* answer);
// Waits until no frame carrying AWAITED_ID from FROM to TO arrived for
// QUIET_MS in a row, dropping what arrives: 1 when quiet, 0 when still not
// quiet after MAX_MS.
int lock_line_quiet(uint16_t awaited_id, uint8_t from, uint8_t to, int quiet_ms, int max_ms);
int request_com_mutex_init();
int request_com_mutex_locked();
int request_com_mutex_unlock();
// The awaited id (0 when none) and the hand-over of an answer by a handler:
// clears the answer buffer, copies the frame in and wakes the requester.
uint16_t get_request_com_cond_tag();
void lock_request_handover(const uint8_t* frame, int len);

int lock_com_size_read();
int lock_com_buf_read(uint8_t* out, int count);

IOT_API int com_uart_read_thread_create();
IOT_API int com_uart_read_thread_destroy();

// The bus dispatch table (72 entries), searched in order; 1 when a handler ran.
// Frames whose source is the service (0x06) are dropped, as reflected copies.
int bus_dispatch(const uint8_t* frame, int len);
// The error-code queue shares the line's buffer mutex.
void lock_buf_lock();
void lock_buf_unlock();
