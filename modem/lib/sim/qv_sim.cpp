// SIM: card files (ICCID, IMSI), card state, PIN operations and the AT-based
// operator lock and own number.
#include <cstdarg>
#include <cstring>
#include <string>

#include "modem/lib/qv_internal.h"

namespace qvlib {

namespace {
// Reads a SIM's identity, state and retry counters, changes its PIN settings, and handles the
// operator lock and own number. Identity files, card status and PIN operations go to the modem as
// QMI requests through the uim_ helpers; the operator lock and the number go over the AT side
// channel. GetState uses both: it asks QMI first and turns to AT when the PIN state stays unknown.
// Nothing is cached here, so a call asks the modem afresh and the functions need no particular
// order among themselves.
const char* const kSimFinals[] = {"OK", "+CME ERROR", nullptr};
const char kHex[] = "0123456789ABCDEF";

// Card 0, its first application's PIN1 and the first busy flag.
struct CardView {
  bool present;
  bool busy;
  int pin_state;
  int pin_retries;
  int puk_retries;
};

// Flattens the nested card status answer for GetState and the retry counters. The defaults matter:
// a missing card_state counts as absent and a missing pin_state as unknown, so an incomplete
// answer is not taken for a usable card.
CardView card_view(const Json& resp) {
  CardView v{};
  const Json& card = resp["card_status"]["card_info"][0];
  v.present = card.is_obj() && card.get_num("card_state", kCardStateAbsent) != kCardStateAbsent;
  v.busy = resp["sim_busy_status"][0].num(0) != 0;
  const Json& pin1 = card["app_info"][0]["pin1"];
  v.pin_state = static_cast<int>(pin1.get_num("pin_state", kPinUnknown));
  v.pin_retries = static_cast<int>(pin1.get_num("pin_retries", 0));
  v.puk_retries = static_cast<int>(pin1.get_num("puk_retries", 0));
  return v;
}

// Length test for ChangePIN and Unblock, which check for null first because strlen needs a real
// string. Accepts 4 to 8 characters and does not look at whether they are digits.
int pin_len_ok(const char* pin) {
  size_t n = std::strlen(pin);
  return n >= 4 && n <= 8;
}

// PIN argument checks of verify, unlock and lock.
bool check_pin(const char* pin) {
  if (!pin) {
    QV_ERR("param error pin is null.");
    return false;
  }
  size_t n = std::strlen(pin);
  if (n > 8) {
    QV_ERR("param error pin code is too long.");
    return false;
  }
  if (n < 4) {
    QV_ERR("param error pin code is too short.");
    return false;
  }
  return true;
}

// Shared by Lock and Unlock: both need the current PIN and differ in protection_setting alone, 1
// to switch the PIN request on and 0 to switch it off. The argument check comes first, so a PIN of
// the wrong length is never sent to the card.
int set_pin_protection(const char* pin, bool enable) {
  if (!check_pin(pin)) return -1;
  Json req = Json::object();
  req.set("pin_id", 1);
  req.set("protection_setting", enable ? 1 : 0);
  req.set("pin_value", pin);
  return uim_pin_request(kUimSetPinProtection, req, "set_pin_protection error: qmi_error is %d\n",
                         "qmi_set_pin_protection_resp result=%d, "
                         "qmi_set_pin_protection_resp error=%d\n");
}

// Reads one retry counter from a fresh card status. A result of 0 means that no tries are left,
// while -1 means that the counter could not be read.
int tries(bool puk) {
  Json resp;
  if (uim_get_card_status(&resp) != 0) return -1;
  CardView v = card_view(resp);
  if (!v.present) {
    QV_ERR("sim not found.");
    return -1;
  }
  if (v.busy) {
    QV_ERR("sim busy.");
    return -1;
  }
  // With an unknown PIN state the counters may just be the zero defaults of card_view, which would
  // look like a card with no tries left.
  if (v.pin_state == kPinUnknown) {
    QV_ERR("sim unknown.");
    return -1;
  }
  return puk ? v.puk_retries : v.pin_retries;
}
}  // namespace

// Each byte holds two digits with the low nibble first, so 0x98 0x68 becomes "8986". A byte of
// 0xFF ends the number. Digits are written in whole pairs: LEN 21 holds 20 digits, LEN 20 stops at
// 18. Returns the number of digits written.
int qv_decode_iccid(const uint8_t* data, int n, char* out, int len) {
  if (!out || len <= 0) return 0;
  std::memset(out, 0, static_cast<size_t>(len));
  int pos = 0;
  for (int i = 0; i < n; ++i) {
    if (data[i] == 0xFF) break;
    if (pos + 2 > len - 1) break;  // the pair and the terminator must fit
    out[pos++] = kHex[data[i] & 0x0F];
    out[pos++] = kHex[data[i] >> 4];
  }
  return pos;
}

// Nibbles are swapped as in the ICCID, but the first digit shares its byte with a non-digit
// nibble. For 0x08 0x49 0x06 the length byte is skipped, 0x49 gives "4" and 0x06 gives "60", so
// the text starts "460". Room is checked per digit, so an odd count can fill the buffer up to its
// terminator.
int qv_decode_imsi(const uint8_t* data, int n, char* out, int len) {
  if (!out || len <= 0) return 0;
  std::memset(out, 0, static_cast<size_t>(len));
  int pos = 0;
  for (int i = 1; i < n; ++i) {  // byte 0 is the length
    if (data[i] == 0xFF) break;
    if (i == 1) {  // low nibble: parity / type digit
      if (pos >= len - 1) break;
      out[pos++] = kHex[data[i] >> 4];
      continue;
    }
    if (pos >= len - 1) break;
    out[pos++] = kHex[data[i] & 0x0F];
    if (pos >= len - 1) break;
    out[pos++] = kHex[data[i] >> 4];
  }
  return pos;
}

}  // namespace qvlib

using namespace qvlib;

IOT_API int QV_SIM_GetICCID(char* iccid, int len) {
  if (!iccid) {
    QV_ERR("parameter error. iccid is null.");
    return -1;
  }
  // Cleared before the card is read, so a failed read leaves an empty text instead of an old one.
  // A LEN of zero or less clears nothing and the decoder then writes nothing.
  std::memset(iccid, 0, len > 0 ? static_cast<size_t>(len) : 0);
  static const uint8_t path[] = {0x00, 0x3F};
  std::string content;
  if (uim_read_transparent(0x2FE2, path, sizeof path, true, &content) != 0) return -1;
  qv_decode_iccid(reinterpret_cast<const uint8_t*>(content.data()),
                  static_cast<int>(content.size()), iccid, len);
  return 0;
}

IOT_API int QV_SIM_GetIMSI(char* imsi, int len) {
  if (!imsi) {
    QV_ERR("parameter error. imsi is null.");
    return -1;
  }
  std::memset(imsi, 0, len > 0 ? static_cast<size_t>(len) : 0);
  static const uint8_t path[] = {0x00, 0x3F, 0xFF, 0x7F};
  std::string content;
  if (uim_read_transparent(0x6F07, path, sizeof path, false, &content) != 0) return -1;
  qv_decode_imsi(reinterpret_cast<const uint8_t*>(content.data()), static_cast<int>(content.size()),
                 imsi, len);
  return 0;
}

// The order of the tests decides the answer: an absent card wins over a busy one, and busy wins
// over whatever PIN state is reported. A failed card status request returns unknown at once,
// without trying AT.
IOT_API int QV_SIM_GetState(void) {
  Json resp;
  if (uim_get_card_status(&resp) != 0) return E_QV_SIM_STAT_UNKNOWN;
  CardView v = card_view(resp);
  int state;
  if (!v.present) {
    state = E_QV_SIM_STAT_NOT_INSERTED;
  } else if (v.busy) {
    state = E_QV_SIM_STAT_BUSY;
  } else {
    switch (v.pin_state) {
      case kPinEnabledNotVerified:
        state = E_QV_SIM_STAT_PIN_REQ;
        break;
      case kPinEnabledVerified:
        state = E_QV_SIM_STAT_READY_PIN;
        break;
      case kPinDisabled:
        state = E_QV_SIM_STAT_READY;
        break;
      case kPinBlocked:
        state = E_QV_SIM_STAT_PUK_REQ;
        break;
      case kPinPermBlocked:
        state = E_QV_SIM_STAT_BLOCKED;
        break;
      default:
        state = E_QV_SIM_STAT_UNKNOWN;
    }
  }
  // Just a present, idle card with an unknown PIN state gets past this line.
  if (state != E_QV_SIM_STAT_UNKNOWN) return state;
  char at[128];
  if (qv_at_send("AT+CPIN?", kSimFinals, 1000, at, sizeof at) != 0) {
    QV_NOTICE("sim status AT calibration failure.");
    return E_QV_SIM_STAT_UNKNOWN;
  }
  // "+CME ERROR" is in kSimFinals, so an error answer also ends the wait with 0 and its text can
  // be examined here. An answer other than these two texts, even a plain OK, leaves the state
  // unknown.
  if (std::strstr(at, "+CME ERROR: SIM not inserted")) return E_QV_SIM_STAT_NOT_INSERTED;
  if (std::strstr(at, "+CME ERROR: SIM busy")) return E_QV_SIM_STAT_BUSY;
  return E_QV_SIM_STAT_UNKNOWN;
}

IOT_API int QV_SIM_VerifyPIN(const char* pin) {
  if (!check_pin(pin)) return -1;
  Json req = Json::object();
  // The PIN requests here use pin_id 1, matching the pin1 entry from which card_view takes state
  // and counters.
  req.set("pin_id", 1);
  req.set("pin_value", pin);
  return uim_pin_request(kUimVerifyPin, req, "usr_verify_pin error: qmi_error is %d\n",
                         "qmi_verify_pin_resp result=%d, qmi_verify_pin_resp error=%d\n");
}

IOT_API int QV_SIM_ChangePIN(const char* old_pin, const char* new_pin) {
  if (!old_pin || !new_pin) {
    QV_ERR("param error old_pin or new_pin is null.");
    return -1;
  }
  if (!pin_len_ok(old_pin)) {
    QV_ERR("param error old_pin code is too long or too short.");
    return -1;
  }
  if (!pin_len_ok(new_pin)) {
    QV_ERR("param error new_pin code is too long or too short.");
    return -1;
  }
  Json req = Json::object();
  req.set("pin_id", 1);
  req.set("old_pin_value", old_pin);
  req.set("new_pin_value", new_pin);
  return uim_pin_request(kUimChangePin, req, "change_pin_code error: qmi_error is %d\n",
                         "qmi_change_pin_resp result=%d, qmi_change_pin_resp error=%d\n");
}

IOT_API int QV_SIM_Unlock(const char* pin) { return set_pin_protection(pin, false); }
IOT_API int QV_SIM_Lock(const char* pin) { return set_pin_protection(pin, true); }

// The PUK goes through the same 4 to 8 character test as the new PIN.
IOT_API int QV_SIM_Unblock(const char* puk, const char* new_pin) {
  if (!puk || !new_pin) {
    QV_ERR("param error puk or newpin is null.");
    return -1;
  }
  if (!pin_len_ok(puk)) {
    QV_ERR("param error puk code is too long or too short.");
    return -1;
  }
  if (!pin_len_ok(new_pin)) {
    QV_ERR("param error newpin code is too long or too short.");
    return -1;
  }
  Json req = Json::object();
  req.set("pin_id", 1);
  req.set("puk_value", puk);
  req.set("new_pin_value", new_pin);
  return uim_pin_request(kUimUnblockPin, req, "verify_puk_and_set_pin error: qmi_error is %d\n",
                         "qmi_set_pin_protection_resp result=%d, qmi_unblock_pin_resp error=%d\n");
}

IOT_API int QV_SIM_GetPINTriesCnt(void) { return tries(false); }
IOT_API int QV_SIM_GetPUKTriesCnt(void) { return tries(true); }

// Takes COUNT (1 to 10) C strings, and the compiler checks neither their number nor their type.
// The arguments "46000" and "46001" are sent as AT+SIMLOCKCFG=1,"46000,46001".
IOT_API int QV_SIM_Operator_Lock(int count, ...) {
  if (count < 1 || count > 10) return -1;
  std::string list;
  va_list ap;
  va_start(ap, count);
  bool bad = false;
  for (int i = 0; i < count; ++i) {
    const char* s = va_arg(ap, const char*);
    if (!s) {
      // Leaves the loop instead of returning, because va_end must run on this path too.
      bad = true;
      break;
    }
    if (i) list += ",";
    list += s;
  }
  va_end(ap);
  if (bad) {
    QV_ERR("param is null.");
    return -1;
  }
  // With at most 127 characters the whole command takes 145 plus the terminator, so it fits into
  // CMD and keeps its closing quote.
  if (list.size() > 127) list.resize(127);
  char cmd[160];
  std::snprintf(cmd, sizeof cmd, "AT+SIMLOCKCFG=1,\"%s\"", list.c_str());
  char resp[128];
  if (qv_at_send(cmd, kSimFinals, 1000, resp, sizeof resp) != 0) {
    QV_ERR("at response error.");
    return -1;
  }
  return 0;
}

IOT_API int QV_SIM_Operator_Unlock(void) {
  char resp[128];
  if (qv_at_send("AT+SIMLOCKCFG=0", kSimFinals, 1000, resp, sizeof resp) != 0) {
    QV_ERR("at response error.");
    return -1;
  }
  return 0;
}

IOT_API int QV_SIM_Get_Operator_Lockstate(int* state) {
  if (!state) {
    QV_ERR("param error, state is null.");
    return -1;
  }
  char resp[128];
  if (qv_at_send("AT+SIMLOCKSTATE?", kSimFinals, 1000, resp, sizeof resp) != 0) {
    QV_ERR("at response error.");
    return -1;
  }
  const char* p = std::strstr(resp, "+SIMLOCKSTATE:");
  if (!p) {
    QV_ERR("at parsing error, not found string \"+simlockstate\"");
    return -1;
  }
  // The word must follow the colon directly. UNLOCK gives 0 and VALID SIM gives 1; on failure
  // *state keeps its old value.
  p += std::strlen("+SIMLOCKSTATE:");
  if (std::strncmp(p, "UNLOCK", 6) == 0) {
    *state = 0;
  } else if (std::strncmp(p, "VALID SIM", 9) == 0) {
    *state = 1;
  } else {
    QV_ERR("response analyse error.");
    return -1;
  }
  return 0;
}

IOT_API int QV_SIM_GetNumber(char* number, int len) {
  if (!number) {
    QV_ERR("param error, number is null.");
    return -1;
  }
  if (len > 0) std::memset(number, 0, static_cast<size_t>(len));
  char resp[128];
  if (qv_at_send("AT+CNUM", kSimFinals, 1000, resp, sizeof resp) != 0) {
    QV_ERR("at response error.");
    return -1;
  }
  const char* comma = std::strchr(resp, ',');
  // An answer without a comma holds no number; that counts as success with an empty text.
  if (!comma || len <= 0) return 0;
  // The number starts after the comma and the opening quote; never past the answer.
  const char* p = comma + 1;
  // For +CNUM: "","12345",129 this steps over the opening quote and the copy ends before the
  // closing one, giving 12345. The test keeps P on the terminator when the answer ends at the
  // comma.
  if (*p) ++p;
  const char* end = std::strchr(p, '"');
  size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
  // A number of LEN or more characters fills the buffer without a terminator; a shorter one is
  // ended by the clearing above.
  if (n > static_cast<size_t>(len)) n = static_cast<size_t>(len);
  std::memcpy(number, p, n);
  return 0;
}
