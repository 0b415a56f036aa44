// Byte ring over a caller's array; holds at most size - 1 bytes. Not locked.
#pragma once

#include <cstdint>

struct RingFifo {
  uint8_t* data;
  uint32_t size;
  uint32_t head;  // write index
  uint32_t tail;  // read index
};

int ring_fifo_init(RingFifo* fifo, uint8_t* data, uint32_t size);
int ring_fifo_push(RingFifo* fifo, uint8_t byte);     // 0, -1 null, -2 full
int ring_fifo_pop(RingFifo* fifo, uint8_t* out);      // 0, -1 null/empty
int ring_fifo_isEmpty(const RingFifo* fifo);
int ring_fifo_isFull(const RingFifo* fifo);
uint32_t get_ring_fifo_size(const RingFifo* fifo);
