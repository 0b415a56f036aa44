// UIM client (card status, card files, PIN operations).
#include <unistd.h>

#include <atomic>

#include "core/hex_text.h"
#include "modem/lib/qv_internal.h"

namespace qvlib {

namespace {
using plat::qmi::Client;
// No callbacks are needed here: a lost client is still noticed, through the error callback that
// qmi_client_open registers.
QmiClientSlot uim_slot{plat::qmi::kUim, 1, 54, 6, "uim", 2, nullptr, nullptr};
}  // namespace

int qv_qmi_uim_client_init() { return qmi_client_open(&uim_slot); }

Client get_qmi_uim_svc_client() { return uim_slot.client.load(); }

int uim_get_card_status(Json* resp) {
  if (qv_qmi_uim_client_init() != 0) return -1;
  Json req = Json::object();
  req.set("extended_card_status_valid", 0);
  return qmi_sync(get_qmi_uim_svc_client(), kUimGetCardStatus, req, resp, kQmiTimeoutMs,
                  "qmi_card_status_resp error: qmi_error is %d\n",
                  "qmi_card_status_resp result=%d, qmi_card_status_resp error=%d\n");
}

// Reads a card file named by its id and its path, given as path_len raw bytes. Binary fields cross
// the Json boundary as hex text, so the path is encoded on the way in and the content decoded on
// the way out.
int uim_read_transparent(int file_id, const uint8_t* path, int path_len, bool with_aid,
                         std::string* content) {
  if (qv_qmi_uim_client_init() != 0) return -1;
  Json session = Json::object();
  session.set("session_type", 0);  // primary GW
  if (with_aid) {
    uint8_t aid[20] = {0};
    session.set("aid_len", 20);
    session.set("aid", qv_bytes_to_hex(aid, 20));
  }
  Json file = Json::object();
  file.set("file_id", file_id);
  file.set("path_len", path_len);
  file.set("path", qv_bytes_to_hex(path, path_len));
  Json read = Json::object();
  read.set("offset", 0);
  read.set("length", 0);
  Json req = Json::object();
  req.set("session_information", session);
  req.set("file_id", file);
  req.set("read_transparent", read);
  Json resp;
  if (qmi_sync(get_qmi_uim_svc_client(), kUimReadTransparent, req, &resp, kQmiTimeoutMs,
               "qmi_uim_get_rssi error: qmi_error is %d\n",
               "qmi_uim_imsi_resp result=%d, qmi_uim_imsi_resp error=%d\n") != 0)
    return -1;
  const Json& rr = resp["read_result"];
  // A successful QMI result is not enough: a missing read_result, or content that is empty or not
  // valid hex, also returns -1, and *content is then left unchanged.
  std::string bytes = rr.is_obj() ? qv_hex_to_bytes(rr.get_str("content")) : std::string();
  if (!rr.is_obj() || bytes.empty()) {
    QV_ERR("eap_proxy: IMSI read failure read_result_valid = %d\n", rr.is_obj() ? 1 : 0);
    return -1;
  }
  *content = bytes;
  return 0;
}

// Does not open the client itself, so a request such as uim_get_card_status must have succeeded
// before it. Only the status comes back, since no response object is passed on.
int uim_pin_request(int msg, const Json& req, const char* transport_fmt, const char* result_fmt) {
  // The PIN operations use the client an earlier UIM request opened.
  return qmi_sync(get_qmi_uim_svc_client(), msg, req, nullptr, kQmiTimeoutMs, transport_fmt,
                  result_fmt);
}

// Each byte gives two characters, so 3 bytes make a string of 6. Null or a count of zero or less
// gives an empty string.
std::string qv_bytes_to_hex(const uint8_t* bytes, int n) {
  if (!bytes || n <= 0) return std::string();
  std::string text(static_cast<size_t>(2 * n), '\0');
  at_hex_to_chars(bytes, n, &text[0], 2 * n);
  return text;
}

// An empty result stands for both no input and text that cannot be converted; callers treat the
// two alike.
std::string qv_hex_to_bytes(const std::string& hex) {
  // Clearing the lowest bit rounds the length down to an even number: "ABC" has 3 characters, 2
  // are used, and one byte 0xAB results.
  int n =
      static_cast<int>(hex.size() & ~static_cast<size_t>(1));  // an odd last character is ignored
  if (n == 0) return std::string();
  std::string out(static_cast<size_t>(n / 2), '\0');
  // The converter returns 0 on failure, and the partly filled buffer is then dropped.
  if (at_chars_to_hex(hex.data(), reinterpret_cast<uint8_t*>(&out[0]), n) == 0)
    return std::string();
  return out;
}

}  // namespace qvlib
