// The supervision ladder of the data link: what one supervision second does
// when no data call is up. Kept apart so it can be driven pass by pass.
#pragma once

struct LteLadderInput {
  bool connected;     // a data call is up
  int reg_cs_ok;      // registration / dial state
  bool dial_success;  // MQTT once succeeded
  int lte_timeout;    // the LteTimeout setting
};

struct LteLadderStep {
  bool print_count;  // "lte:invalid_count" line (with the count at entry)
  bool redial;
  bool toggle;  // flight-mode off/on cycle
  unsigned count_at_entry;
};

// Advances *COUNT by one supervision second and says what to do.
LteLadderStep lte_ladder_step(unsigned* count, const LteLadderInput& in);

// The access-point row for an IMSI (the first row whose MCC/MNC text is a
// prefix of it): its index 0..17, or -1 when no row matches.
int lte_apn_row(const char* imsi);
// The row's APN text and whether it needs the operator account.
const char* lte_apn_name(int row);
bool lte_apn_needs_account(int row);
