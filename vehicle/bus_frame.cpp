#include "vehicle/bus_frame.h"

#include <cstdio>
#include <cstring>

#include "core/checksum.h"
#include "core/log.h"

namespace {
enum FrameFault { kFrameOk, kNoFrame, kBadStart, kBadEnd, kBadCrc };

FrameFault frame_fault(const uint8_t* bytes, int total) {
  if (!bytes || total < kFrameOverhead) return kNoFrame;
  if (bytes[0] != kFrameStart) return kBadStart;
  if (bytes[total - 1] != kFrameEnd) return kBadEnd;
  uint16_t crc = crc16_ccitt(bytes + 1, total - 4);
  uint16_t got = static_cast<uint16_t>(bytes[total - 3] | (bytes[total - 2] << 8));
  return crc == got ? kFrameOk : kBadCrc;
}
}  // namespace

int check_pelta_msg_valid(const uint8_t* bytes, int total) {
  switch (frame_fault(bytes, total)) {
    case kFrameOk:
      return 1;
    case kNoFrame:
      return 0;
    case kBadStart:
      mlog(LOG_DEBUG, "%d/%s start byte %02x error\n", __LINE__, "check_pelta_msg_valid", bytes[0]);
      return 0;
    case kBadEnd:
      mlog(LOG_DEBUG, "%d/%s end byte %02x error\n", __LINE__, "check_pelta_msg_valid",
           bytes[total - 1]);
      return 0;
    case kBadCrc:
      frame_dump("check_pelta_msg_valid crc_error ", bytes, total);
      return 0;
  }
  return 0;
}

int bus_frame_build(uint8_t* out, int cap, uint8_t target, uint8_t source, uint16_t id,
                    const uint8_t* data, int n) {
  if (!out || n < 0 || n > 0xFFFF || n + kFrameOverhead > cap) return 0;
  out[0] = kFrameStart;
  out[1] = target;
  out[2] = source;
  out[3] = static_cast<uint8_t>(id & 0xFF);
  out[4] = static_cast<uint8_t>(id >> 8);
  out[5] = static_cast<uint8_t>(n & 0xFF);
  out[6] = static_cast<uint8_t>(n >> 8);
  if (n > 0) {
    if (data)
      std::memcpy(out + 7, data, static_cast<size_t>(n));
    else
      std::memset(out + 7, 0, static_cast<size_t>(n));
  }
  int total = n + kFrameOverhead;
  out[total - 1] = kFrameEnd;
  bus_frame_fix_crc(out, total);
  return total;
}

void bus_frame_fix_crc(uint8_t* frame, int total) {
  if (!frame || total < kFrameOverhead) return;
  uint16_t crc = crc16_ccitt(frame + 1, total - 4);
  frame[total - 3] = static_cast<uint8_t>(crc & 0xFF);
  frame[total - 2] = static_cast<uint8_t>(crc >> 8);
}

void FrameAssembler::drop_front(int n) {
  if (n >= len_) {
    len_ = 0;
    return;
  }
  std::memmove(buf_, buf_ + n, static_cast<size_t>(len_ - n));
  len_ -= n;
}

// Takes every complete frame (or refusal) off the front of the buffer.
void FrameAssembler::drain() {
  for (;;) {
    // Hunt for the start byte.
    int i = 0;
    while (i < len_ && buf_[i] != kFrameStart) ++i;
    if (i > 0) drop_front(i);
    if (len_ < 7) return;
    int n = frame_data_len(buf_);
    if (n > kRxDataMax) {
      ++oversize_;
      note_dropped(true, 0);
      drop_front(1);  // resynchronise at the next start byte
      continue;
    }
    int total = n + kFrameOverhead;
    if (len_ < total) return;
    FrameFault fault = frame_fault(buf_, total);
    if (fault == kFrameOk) {
      ++frames_;
      // The end of a noisy spell is reported once its second is over.
      if (unsigned k = noise_log_.flush()) log_dropped_count(k);
      if (sink_) sink_(ctx_, buf_, total);
      drop_front(total);
    } else {
      ++invalid_;
      note_dropped(false, total);
      drop_front(1);
    }
  }
}

// A refused (oversize) or invalid frame at the front of the buffer (TOTAL
// bytes when invalid). A noisy line gets one line a second: the usual lines
// for a single frame, else a count of the frames dropped since the last line.
void FrameAssembler::note_dropped(bool oversize, int total) {
  unsigned k = noise_log_.note();
  if (k == 0) return;
  if (k > 1) {
    log_dropped_count(k);
    return;
  }
  if (oversize) {
    mlog(LOG_ERROR, "%d/%s frame of %d data bytes refused (at most %d)\n", __LINE__, site_,
         frame_data_len(buf_), kRxDataMax);
  } else {
    check_pelta_msg_valid(buf_, total);  // its own line: start, end or CRC
    mlog(LOG_DEBUG, "%d/%s check_error \n", __LINE__, site_);
  }
  logged_invalid_ = invalid_;
  logged_oversize_ = oversize_;
}

void FrameAssembler::log_dropped_count(unsigned count) {
  mlog(LOG_DEBUG,
       "%d/%s check_error: %u frames dropped since the last line (%u invalid, %u oversize)\n",
       __LINE__, site_, count, invalid_ - logged_invalid_, oversize_ - logged_oversize_);
  logged_invalid_ = invalid_;
  logged_oversize_ = oversize_;
}

void FrameAssembler::feed(const uint8_t* bytes, int n) {
  for (int k = 0; k < n; ++k) {
    uint8_t b = bytes[k];
    if (len_ == 0 && b != kFrameStart) continue;
    buf_[len_++] = b;
    // The buffer only fills up to one candidate frame; decide once it is
    // complete or its header is known.
    if (len_ == 7 || len_ >= kRxFrameMax ||
        (len_ > 7 && len_ == frame_data_len(buf_) + kFrameOverhead))
      drain();
  }
}

void FrameAssembler::flush() {
  while (len_ > 0) {
    drop_front(1);
    drain();
  }
}

void frame_dump(const char* caption, const uint8_t* bytes, int len) {
  if (!bytes || len <= 0) return;
  mlogHexCaption(LOG_DEBUG, caption, bytes, len);
}
