// The engine's location-service layer over the platform's LOC client: the
// navigation session, the six sentence slots, the GSV cycle buffers and the
// two indication callbacks.
#pragma once

#include <cstdint>

#include "sensing/gps.h"

constexpr int kNmeaSlotCount = 6;
constexpr int kNmeaSlotsBytes = kNmeaSlotCount * 201;  // 1206

int rk410_loc_start_navigation();
int rk410_loc_stop_navigation();
// Copies the six slots (slot order) into BUF (kNmeaSlotsBytes); -1 when BUF is
// missing or no session is started.
int rk410_loc_get_nmea_info(char* buf);
// The same copy, and per slot when its sentence arrived (boot-time clock,
// -1 for an empty slot) and its store number (1, 2, ... over all slots and
// sessions, 0 for an empty slot): a slot holding the same store number holds
// the same sentence.
int rk410_loc_get_nmea_snapshot(char* buf, uint64_t store[kNmeaSlotCount],
                                int64_t arrived_ms[kNmeaSlotCount]);
// Adds one GSV sentence to the cycle in progress; 1, or 0 for a bad sentence.
int rk410_get_all_gpgsv_data(const char* sentence);
// The satellite list of the last complete GSV cycle; 1 when it could be built.
int rk410_get_excellent_gpgsv_data(SatelliteList* out);
// When the last complete GSV cycle was completed (boot-time ms; INT64_MIN: never).
int64_t rk410_gsv_completed_ms();
uint8_t get_gps_start_flag();
// Tests only: the session stopped when one runs, both GSV cycles emptied.
void loc_nav_reset_for_test();

// The callbacks the LOC client calls (on its own thread).
void rk410_loc_api_event_ind_callback(int handle, uint32_t event_id, const void* payload,
                                      void* cookie);
void rk410_loc_api_resp_ind_callback(int handle, uint32_t resp_id, const void* payload,
                                     void* cookie);
