/*
 * Keeps a byte queue in a caller's array, with push moving head and pop moving tail, both wrapping
 * at size. Equal indexes mean empty, so one slot stays unused to tell a full ring from an empty
 * one.
 */
#include "core/ring_fifo.h"

int ring_fifo_init(RingFifo* fifo, uint8_t* data, uint32_t size) {
  if (!fifo || !data) return -1;
  fifo->data = data;
  fifo->size = size;
  fifo->head = 0;
  fifo->tail = 0;
  return 0;
}

int ring_fifo_isEmpty(const RingFifo* fifo) {
  if (!fifo) return 1;
  return fifo->head == fifo->tail ? 1 : 0;
}

int ring_fifo_isFull(const RingFifo* fifo) {
  // A ring of size 0 or 1 can hold nothing: always full.
  if (!fifo || fifo->size <= 1) return 1;
  return (fifo->head + 1) % fifo->size == fifo->tail ? 1 : 0;
}

int ring_fifo_push(RingFifo* fifo, uint8_t byte) {
  if (!fifo || !fifo->data) return -1;
  if (ring_fifo_isFull(fifo)) return -2;
  fifo->data[fifo->head] = byte;
  fifo->head = (fifo->head + 1) % fifo->size;
  return 0;
}

int ring_fifo_pop(RingFifo* fifo, uint8_t* out) {
  if (!fifo || !out || !fifo->data || fifo->size == 0) return -1;
  if (ring_fifo_isEmpty(fifo)) return -1;
  *out = fifo->data[fifo->tail];
  fifo->tail = (fifo->tail + 1) % fifo->size;
  return 0;
}

uint32_t get_ring_fifo_size(const RingFifo* fifo) {
  if (!fifo) return 0;
  if (fifo->head >= fifo->tail) return fifo->head - fifo->tail;
  // Head has wrapped behind tail: size 8, head 2 and tail 6 give 8 + 2 - 6 = 4 bytes.
  return fifo->size + fifo->head - fifo->tail;
}
