// LTE connection manager: chooses the access point from the SIM, starts the
// data call on profile 1, installs route and resolver when it comes up, and
// supervises the link once a second with re-dials and flight-mode toggles.
#include "modem/lte_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/config.h"
#include "core/hex_text.h"
#include "core/log.h"
#include "core/sysutil.h"
#include "core/thread_kit.h"
#include "modem/lib/qv_api.h"
#include "modem/lte_ladder.h"
#include "modem/peers.h"
#include "modem/sntp.h"
#include "platform/net.h"
#include "platform/paths.h"

namespace {

// Keeps the modem's data call on profile 1 alive and serves identity and signal readings to the
// rest of the program. Library callbacks report registration and call state into atomics, and
// check_lte_network reads these on each pass, lets lte_ladder_step decide, and then re-dials
// through init_lte or cycles flight mode. A re-dial reads the IMSI, picks an access point by its
// leading digits and starts the call; route and resolver follow once the connected callback
// arrives. AT commands go through at_exchange, which opens and closes the port for each command.
// Several calls sleep or wait for the modem, so callers must tolerate blocking.
constexpr const char* kAtPort = "/dev/smd7";
constexpr const char* kSnList = "/iot/conf/sn_list.txt";
// Configuration keys of the operator account used by some access points.
constexpr const char* kApnUserKey = "ApnOperatorUser";
constexpr const char* kApnPassKey = "ApnOperatorPass";

std::atomic<int> gLte_Status{0};
// 0 means not registered or reset, 1 registered and waiting for a dial, 2 dialled, 3 call up. The
// value 1 makes the ladder re-dial on its next pass, so whoever dials must move it on or every
// pass would dial again.
std::atomic<int> reg_cs_ok{0};
// Supervision passes since the last call, reset or wrap. The ladder's thresholds are compared with
// it, so they are seconds only while check_lte_network runs once a second.
std::atomic<unsigned> invalid_count{0};
std::atomic<int> csq_check_count{0};
// Set by set_dial_mqtt_success and never cleared, so one success shortens the ladder's cycle to
// 600 passes for the rest of the process.
std::atomic<int> lte_dial_success{0};
std::atomic<int> gNeed_connect{1};
std::atomic<uint8_t> lte_csq{99};  // unknown until the first read
std::atomic<int> route_added{0};
// 1 once the registration handler is registered with the modem library (it
// needs an answering modem; until then every bring-up tries again).
std::atomic<int> reg_handler_set{0};

std::mutex modem_info_mu;  // short: guards modem_info only
ModemInfo modem_info{};

std::mutex at_smd7_mutex;

// The texts are fixed arrays, so a prefix can have at most 7 characters and an APN at most 31,
// each plus its terminator.
struct ApnItem {
  char mccmnc[8];
  char apn[32];
  bool operator_account;  // user name and password from the configuration
  int32_t auth;
};

// Access points by the leading digits of the IMSI, in match order.
constexpr ApnItem apn_item[18] = {
    {"46000", "cmnet", false, 0},
    {"46001", "3gnet", false, 0},
    {"46002", "cmnet", false, 0},
    {"46003", "ctnet", true, 3},
    {"46004", "cmiot", false, 0},
    {"46005", "ctlte", true, 3},
    {"46006", "3gnet", false, 0},
    {"46007", "cmnet", false, 0},
    {"46008", "cmnet", false, 0},
    {"46011", "CTNET", true, 3},
    {"46012", "ctnet", true, 3},
    {"46013", "CTNET", true, 3},
    {"23450", "hologram", false, 0},
    {"24042", "internet.lte.cxn", false, 0},
    {"20801", "orange.m2m.spec", false, 0},
    {"20404", "internet4gd.gdsp", false, 0},
    {"23201", "linksnet", false, 0},
    {"46009", "3gnet", false, 0},
};

// A fresh registration only sets the flag; dialling is left to the supervision pass, which keeps
// the slow SIM and AT work out of the library's callback. Losing registration stops the call at
// once. A repeated "registered" report puts 3 back to 1, which has no effect while the call is up
// because the ladder returns early.
void RegStateHandlerFunc(E_QV_WWAN_NET_REG_STATE_T state) {
  if (state == E_QV_WWAN_REG_REGISTERED_HOME_NETWORK || state == E_QV_WWAN_REG_ROAMING) {
    reg_cs_ok.store(1);
  } else {
    reg_cs_ok.store(0);
    release_lte();
  }
  dmsg("%d/%s state: %d,\treg_cs_ok:%d \n", __LINE__, __func__, static_cast<int>(state),
       reg_cs_ok.load());
}

// Any family other than IPv4 and IPv6 gives an empty string, because the buffer starts zeroed.
std::string addr_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  else if (ss.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  return buf;
}

void setup_routes() {
  char name[32] = {0};
  int rc = QV_WWAN_GetDeviceName(1, name, sizeof name - 1);
  dmsg("QV_WWAN_GetDeviceName ret = %d, name=%s\n", rc, name);
  QV_wwan_ip_addr_t addr;
  std::memset(&addr, 0, sizeof addr);
  rc = QV_WWAN_GetIPAddr(1, &addr);
  dmsg("QV_WWAN_GetIPAddr ret = %d\n", rc);
  // The old route goes before the new address is checked, so a failed query does not leave traffic
  // pointing at an address the modem no longer holds.
  if (route_added.load()) plat::net::del_default_route();
  if (rc != 0 || !addr.v4_valid) return;
  std::string iface = addr_text(addr.v4.iface_addr_s);
  std::string dnsp = addr_text(addr.v4.dnsp_addr_s);
  std::string dnss = addr_text(addr.v4.dnss_addr_s);
  if (plat::net::add_default_route(iface.c_str(), name))
    route_added.store(1);
  else
    mlog(LOG_ERROR, "%d/%s refused route via [%s] dev [%s]\n", __LINE__, __func__, iface.c_str(),
         name);
  // The resolver is written even when the route was refused; the two steps do not depend on each
  // other.
  plat::net::write_resolver(dnsp.c_str(), dnss.c_str());
  dmsg("Interface IPV4 address =%s\n", iface.c_str());
  dmsg("Primary DNS address  =%s\n", dnsp.c_str());
  dmsg("Secondary DNS address=%s\n\n", dnss.c_str());
}

// Turns call states into the flags the ladder reads. Idle and disconnecting clear gLte_Status but
// leave reg_cs_ok at 3, so after a lost call the next dial comes from the count: passes enter with
// 0, 1, 2, 3, and the fourth one re-dials.
void qv_wwan_connstate_cb_func(int profile_id, E_QV_WWAN_CALL_STATUS_T status, void*) {
  switch (status) {
    case E_QV_WWAN_CALL_STATUS_IDLE:
      gLte_Status.store(0);
      set_sysboot_code(1);
      dmsg("APPS IDLE wwan\n");
      break;
    case E_QV_WWAN_CALL_STATUS_CONNECTING:
      dmsg("APPS connecting wwan...\n");
      break;
    case E_QV_WWAN_CALL_STATUS_CONNECTED:
      gLte_Status.store(1);
      setup_routes();
      reg_cs_ok.store(3);
      dmsg("APPS connect wwan done\n");
      break;
    case E_QV_WWAN_CALL_STATUS_DISCONNECTING:
      gLte_Status.store(0);
      dmsg("APPS disconnect wwan\n");
      break;
    default:
      dmsg("APPS connect wwan unkonwn evt\n");
  }
  dmsg("######### APN%d status:%d !  ######\n", profile_id, static_cast<int>(status));
}

// Position of the first occurrence of NEEDLE in the terminated RESP, or null.
const char* find(const char* resp, const char* needle) { return std::strstr(resp, needle); }

// FUNC is the caller's name, used only in the traces. Success depends on "OK" being in the answer;
// a low count from exec_at is not enough to fail, since its last read may return nothing after the
// answer has already arrived.
int airplane(const char* cmd, const char* func) {
  dmsg("%d/%s --- entry ---.\n", __LINE__, func);
  char resp[128];
  if (exec_at(cmd, resp, sizeof resp) < 2 && !find(resp, "OK")) {
    dmsg("%s exec at failed.\n", func);
    return -1;
  }
  return find(resp, "OK") ? 0 : -1;
}

// True when the N bytes at P hold a final result code line of the modem
// ("OK", "ERROR", "+CME ERROR: ..." or "+CMS ERROR: ..." after a line end).
bool has_final_code(const char* p, size_t n) {
  for (const char* code : {"\nOK\r", "\nERROR\r", "\n+CME ERROR:", "\n+CMS ERROR:"})
    if (::memmem(p, n, code, std::strlen(code))) return true;
  return false;
}

// One exchange on the AT port: the command, then chunks while they are the
// echo, each wait up to WAIT_S seconds. RESP is always terminated.
int at_exchange(const char* cmd, char* resp, int resp_size, int wait_s, bool log_timeout) {
  // Clearing first means that a failed open still leaves RESP as an empty, terminated string that
  // callers can search.
  std::memset(resp, 0, static_cast<size_t>(resp_size));
  int fd = ::open(plat::path(kAtPort).c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    dmsg("%d/%s -- open[%s] failed\n", __LINE__, "exec_at", kAtPort);
    return 0;
  }
  tcflush(fd, TCIFLUSH);  // drop a late answer of an earlier exchange
  size_t len = std::strlen(cmd);
  ssize_t w = ::write(fd, cmd, len);
  int result = static_cast<int>(w);
  size_t kept = 0;
  // The last three characters are left out of the echo comparison, so a differing line end does
  // not matter. "AT+CSQ\r\n" has 8 characters, so 5 are compared: "AT+CS". Commands of three
  // characters or fewer are never taken as echoed.
  size_t echo_len = len > 3 ? len - 3 : 0;
  int idle_errors = 0;
  for (;;) {
    fd_set rs;
    FD_ZERO(&rs);
    FD_SET(fd, &rs);
    timeval tv{wait_s, 0};
    int r = ::select(fd + 1, &rs, nullptr, nullptr, &tv);
    // A signal restarts the wait with the full WAIT_S, because the timeout is rebuilt on each
    // turn.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0 && log_timeout) dmsg("%d/%s --%s---\n", __LINE__, "exec_at_timeout", cmd);
      break;
    }
    size_t room = static_cast<size_t>(resp_size) - 1 - kept;  // one byte for the terminator
    // With a 128-byte buffer at most 127 bytes are kept; a longer answer is cut here and the
    // exchange ends.
    if (room == 0) break;
    ssize_t n = ::read(fd, resp + kept, room);
    result = static_cast<int>(n);
    if (n <= 0) {
      // A hung-up line stays readable; do not spin on it.
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // Three empty or failed reads in a row end the exchange; EAGAIN and EINTR do not count,
        // and data resets the counter.
        if (++idle_errors >= 3) break;
      }
      continue;
    }
    idle_errors = 0;
    // RESP + KEPT is where this chunk starts, so each chunk is tested on its own. A chunk that
    // does not begin with the command is taken as the answer and ends the loop, while a bare echo
    // leads to one more wait.
    bool echo = echo_len > 0 && static_cast<size_t>(n) >= echo_len &&
                std::strncmp(resp + kept, cmd, echo_len) == 0;
    // An echo that came in one read with the answer and its final result
    // code ends the exchange too: nothing more is coming.
    bool complete =
        echo && has_final_code(resp + kept + echo_len, static_cast<size_t>(n) - echo_len);
    kept += static_cast<size_t>(n);
    resp[kept] = 0;
    if (!echo || complete) break;
  }
  ::close(fd);
  resp[kept] = 0;
  return result;
}

// Thread body that tries to bring back an unreadable SIM: one flight-mode cycle between two ICCID
// reads, then a reboot of the whole system if the second read fails too. The two-second pauses
// give the modem time to act on each switch.
void* check_sim_handle(void*) {
  dmsg("%s entry.\n", __func__);
  char iccid[32];
  if (get_iccid(iccid)) {
    dmsg("%s get_iccid.1 success .\n", __func__);
    return nullptr;
  }
  dmsg("%s start airplane on.\n", __func__);
  network_set_airplane_on();
  sleep(2);
  dmsg("%s start airplane off.\n", __func__);
  network_set_airplane_off();
  sleep(2);
  if (get_iccid(iccid)) {
    dmsg("%s get_iccid.2 success .\n", __func__);
    return nullptr;
  }
  dmsg("%s get iccid failed. reboot now.\n", __func__);
  reboot_system_now();
  return nullptr;
}

// Registers RegStateHandlerFunc; the library's result (0 when registered).
int register_reg_handler() {
  int rc = QV_NW_AddRegStateEventHandler(RegStateHandlerFunc);
  if (rc == 0) {
    reg_handler_set.store(1);
  } else {
    mlog(LOG_ERROR, "%d/%s no answer from the modem: registration handler not registered yet\n",
         __LINE__, __func__);
  }
  return rc;
}

// Stops MQTT and the old call before starting a new one. The return value of init_lte is ignored,
// so a failed bring-up is retried by the ladder's count.
void redial() {
  modempeer::free_mqtt();
  release_lte();
  init_lte();
  int one = 1;
  // Only 1 becomes 2. If a callback has meanwhile stored 3 (connected) or 0 (registration lost),
  // that newer state must survive; a plain store would overwrite it.
  reg_cs_ok.compare_exchange_strong(one, 2);
  dmsg("%d/%s --registered isp success, dial network.\n", __LINE__, "check_lte_network");
}

}  // namespace

// Works only on its arguments, so the same count and input give the same step. The caller stores
// the count and carries out the actions.
LteLadderStep lte_ladder_step(unsigned* count, const LteLadderInput& in) {
  LteLadderStep s{};
  s.count_at_entry = *count;
  if (in.connected) {
    *count = 0;
    return s;
  }
  unsigned c = *count;
  if (c > 0) {
    // Tests use the count at entry: the trace comes at 4, 9, 14 and so on, the re-dial at 3, 19,
    // 39, 59 and so on.
    if (c % 5 == 4) s.print_count = true;
    if (c == 3 || c % 20 == 19) s.redial = true;
  }
  // A fresh registration dials at once, even at count 0, instead of waiting for the next scheduled
  // pass.
  if (!s.redial && in.reg_cs_ok == 1) s.redial = true;
  ++c;
  // The toggle looks at the advanced count. Entering with 299 gives 300, and since 299 % 20 is 19
  // that pass asks for a re-dial as well; the same holds for the other five values.
  switch (c) {
    case 300:
    case 500:
    case 800:
    case 1100:
    case 1400:
    case 1700:
      s.toggle = true;
      break;
    default:
      break;
  }
  // The wrap starts the ladder over. With a timeout of 400 the count goes 400, then 401 becomes 0,
  // so only the toggle at 300 is reached. After an MQTT success 601 becomes 0, which leaves at
  // most the toggles at 300 and 500.
  if (static_cast<long>(c) > in.lte_timeout || (in.dial_success && c > 600)) c = 0;
  *count = c;
  return s;
}

// An IMSI starting with 46001 gives row 1, "3gnet". The loop bound and the range checks below
// repeat the table size, so all of them must change when a row is added.
int lte_apn_row(const char* imsi) {
  if (!imsi) return -1;
  for (int i = 0; i < 18; ++i)
    if (std::strncmp(imsi, apn_item[i].mccmnc, std::strlen(apn_item[i].mccmnc)) == 0) return i;
  return -1;
}
const char* lte_apn_name(int row) { return row >= 0 && row < 18 ? apn_item[row].apn : ""; }
bool lte_apn_needs_account(int row) {
  return row >= 0 && row < 18 && apn_item[row].operator_account;
}

// Returns the library's result, so 0 is success here, unlike init_lte, which returns 1.
int init_lte_common() {
  invalid_count.store(0);
  reg_cs_ok.store(0);
  return register_reg_handler();
}

// Tries three times without a pause; set_imei is called only for a number that was read.
int load_imei() {
  char imei[20];
  for (int i = 0; i < 3; ++i) {
    int n = get_imei(imei);
    if (n > 5) {
      set_imei(imei);
      return 1;
    }
  }
  return 0;
}

// Blocks while the SIM is read, and returns 0 without dialling if no IMSI comes. Otherwise it
// returns 1 whatever StartDataCall says: the real outcome arrives through the connection callback.
int init_lte() {
  // A modem that did not answer at start: the handler is registered with the
  // first bring-up it answers, so that a loss of registration stops the call.
  if (!reg_handler_set.load()) register_reg_handler();
  load_imei();
  char imsi[20] = {0};
  int n = get_imsi(imsi);
  if (n < 5) {
    dmsg("%d/%s --get_imsi:%d/%s failed\n", __LINE__, __func__, n, imsi);
    return 0;
  }
  int rc = QV_WWAN_Initialize();
  dmsg("%d/%s --QV_WWAN_Initialize:%d\n", __LINE__, __func__, rc);

  // Each size passed to the library is one less than the buffer, so the zeroed last byte always
  // terminates the text.
  char apn[20] = {0}, user[20] = {0}, pass[20] = {0};
  rc = QV_WWAN_GetAPN(1, apn, sizeof apn - 1, user, sizeof user - 1, pass, sizeof pass - 1);
  // The operator account is configuration, never traced: only whether one is set.
  dmsg("%d/%s --QV_WWAN_GetAPN:%d apn[%s] user[%s]\n", __LINE__, __func__, rc, apn,
       user[0] ? "set" : "");

  // In other modes, or when no row matches the IMSI, the access point already stored in profile 1
  // is used as it is.
  if (working_or_test_mode()) {
    int idx = lte_apn_row(imsi);
    if (idx >= 0) {
      const ApnItem& row = apn_item[idx];
      char op_user[64] = {0}, op_pass[64] = {0};
      if (row.operator_account) {
        iniGetString(kIniSection, kApnUserKey, op_user, sizeof op_user, "");
        iniGetString(kIniSection, kApnPassKey, op_pass, sizeof op_pass, "");
      }
      rc = QV_WWAN_SetAPN(1, row.apn, op_user, op_pass);
      dmsg("%d/%s --QV_WWAN_SetAPN:%d apn[%s] user[%s]\n", __LINE__, __func__, rc, row.apn,
           op_user[0] ? "set" : "");
    }
  }

  std::memset(apn, 0, sizeof apn);
  std::memset(user, 0, sizeof user);
  std::memset(pass, 0, sizeof pass);
  rc = QV_WWAN_GetAPN(1, apn, sizeof apn - 1, user, sizeof user - 1, pass, sizeof pass - 1);
  dmsg("%d/%s --QV_WWAN_GetAPN:%d apn[%s]\n", __LINE__, __func__, rc, apn);

  // The handler goes in before the call starts, so the first state changes are not missed.
  QV_WWAN_AddConnStateEventHandler(qv_wwan_connstate_cb_func, nullptr);
  rc = QV_WWAN_StartDataCall(1);
  dmsg("QV_WWAN_StartDataCall ret=%d!\n", rc);
  return 1;
}

// Clears gLte_Status itself rather than waiting for the callback, so the next supervision pass
// already counts the link as down.
int release_lte() {
  QV_WWAN_StopDataCall(1);
  gLte_Status.store(0);
  dmsg("%d/%s --\n", __LINE__, __func__);
  return 1;
}

// Connecting only leaves flight mode; the dial follows when registration sets reg_cs_ok to 1 and
// the next supervision pass sees it. Disconnecting resets the ladder and stops the call before the
// radio goes off. The result is that of the flight-mode command: 0 or -1.
int lte_connect_ctl(int connect) {
  if (connect) {
    gNeed_connect.store(1);
    return network_set_airplane_off();
  }
  invalid_count.store(0);
  reg_cs_ok.store(0);
  register_reg_handler();
  gNeed_connect.store(0);
  release_lte();
  return network_set_airplane_on();
}

int network_set_airplane_on() { return airplane("AT+CFUN=0\r\n", __func__); }
int network_set_airplane_off() { return airplane("AT+CFUN=1\r\n", __func__); }

void check_lte_network() {
  // The signal is read on every eleventh pass, ahead of the mode and activity checks below, so it
  // stays fresh even when supervision is held back.
  if (csq_check_count.fetch_add(1) + 1 > 10) {
    csq_check_count.store(0);
    load_csq();
  }
  // These two returns leave invalid_count untouched, so the ladder pauses and later resumes at the
  // same rung.
  if (modempeer::factory_mode() == 1) return;
  if (!activity_gate()) return;
  LteLadderInput in{gLte_Status.load() != 0, reg_cs_ok.load(), lte_dial_success.load() == 1,
                    get_lte_reboot_timeout()};
  unsigned count = invalid_count.load();
  LteLadderStep s = lte_ladder_step(&count, in);
  invalid_count.store(count);
  if (in.connected) return;
  if (s.print_count) dmsg("lte:invalid_count %u\n", s.count_at_entry);
  if (s.redial) redial();
  // Runs after a re-dial of the same pass and ends that call again; the new dial comes once the
  // modem reports registration. The pauses hold the supervision thread for at least seven seconds.
  if (s.toggle) {
    dmsg("%d/%s -- airplane on off re init lte \n", __LINE__, __func__);
    release_lte();
    network_set_airplane_on();
    sleep(2);
    network_set_airplane_off();
    sleep(5);
  }
}

int get_lte_data_status() { return gLte_Status.load(); }
void set_dial_mqtt_success() { lte_dial_success.store(1); }

int exec_at(const char* cmd, char* resp, int resp_size) {
  if (!cmd || !resp || resp_size <= 0) {
    dmsg("%d/%s --\n", __LINE__, __func__);
    return 0;
  }
  // Held for the whole exchange, so another exec_at caller may wait for several seconds. The mutex
  // is not recursive: code holding it must not call exec_at.
  std::lock_guard<std::mutex> g(at_smd7_mutex);
  return at_exchange(cmd, resp, resp_size, 2, false);
}

IOT_API int exec_at_timeout(const char* cmd, char* resp, int resp_size, int timeout_s) {
  if (!cmd || !resp || resp_size <= 0) {
    dmsg("%d/%s --\n", __LINE__, __func__);
    return 0;
  }
  // The timeout applies to each wait, not to the whole exchange: an echo followed by silence can
  // take nearly twice TIMEOUT_S. Zero and negative values become one second.
  return at_exchange(cmd, resp, resp_size, timeout_s > 0 ? timeout_s : 1, true);
}

int get_imei(char* out) {
  if (!out) return 0;
  out[0] = 0;
  char buf[20] = {0};
  if (QV_DEV_GetImei(buf, sizeof buf - 1) != 0) return 0;
  int n = static_cast<int>(std::strlen(buf));
  // Ten characters or fewer count as no IMEI; the longest accepted text is 19 characters, which
  // fits the caller's 20 bytes with its terminator.
  if (n <= 10) return 0;
  std::memcpy(out, buf, static_cast<size_t>(n) + 1);
  return n;
}

int get_iccid(char* out) {
  if (!out) return 0;
  out[0] = 0;
  char buf[32] = {0};
  if (QV_SIM_GetICCID(buf, sizeof buf - 1) != 0) return 0;
  int n = static_cast<int>(std::strlen(buf));
  // The upper limit keeps the text and its terminator within the 32 bytes callers provide.
  if (n < 11 || n > 29) return 0;
  std::memcpy(out, buf, static_cast<size_t>(n) + 1);
  return n;
}

int get_imsi(char* out) {
  if (!out) return 0;
  out[0] = 0;
  // A SIM may not answer straight after power-up, so there are three tries with a second between
  // them, which adds two seconds of sleep when all fail.
  for (int i = 0; i < 3; ++i) {
    if (i) sleep(1);
    char buf[20] = {0};
    if (QV_SIM_GetIMSI(buf, sizeof buf - 1) != 0) continue;
    int n = static_cast<int>(std::strlen(buf));
    if (n > 10) {
      std::memcpy(out, buf, static_cast<size_t>(n) + 1);
      return n;
    }
  }
  return 0;
}

int get_lte_cellinfo(int* mcc, int* mnc, int* cell_id, int* lac, int* rsrp) {
  qv_cellinfo_s_type cell;
  std::memset(&cell, 0, sizeof cell);
  // Without a serving LTE cell the library succeeds and leaves the record as
  // it was: an empty MCC then means no cell.
  if (QV_NW_GetCurrCellInfo(&cell) != 0 || cell.mcc[0] == 0) return 0;
  // Cuts both codes at three characters, so atoi stops inside the field even if the library filled
  // it completely.
  cell.mcc[3] = 0;
  cell.mnc[3] = 0;
  if (mcc) *mcc = std::atoi(cell.mcc);
  if (mnc) *mnc = std::atoi(cell.mnc);
  if (cell_id) *cell_id = cell.cell_id;
  if (lac) *lac = cell.lac_id;
  if (rsrp) *rsrp = cell.csq_rssi;
  return 1;
}

// Returns 1 even when the library fails; zeros in the outputs then stand for unknown.
IOT_API int get_lte_mccmnc(int* mcc, int* mnc) {
  char name[32] = {0}, cc[8] = {0}, nc[8] = {0};
  int rc = QV_NW_GetNetworkNameMccMnc(name, sizeof name - 1, cc, sizeof cc - 1, nc, sizeof nc - 1);
  if (mcc) *mcc = rc == 0 ? std::atoi(cc) : 0;
  if (mnc) *mnc = rc == 0 ? std::atoi(nc) : 0;
  return 1;
}

void lte_reset_signal_for_test() {
  lte_csq.store(99);
  csq_check_count.store(0);
}

void get_lte_csq(uint8_t* out) {
  if (out) *out = lte_csq.load();
}

int get_csq() {
  char resp[128];
  exec_at("AT+CSQ\r\n", resp, sizeof resp);
  // The colon matters: an echoed "AT+CSQ" does not contain "+CSQ:", so only the answer matches.
  const char* p = find(resp, "+CSQ:");
  if (!p) return -1;
  int rssi = -1, ber = -1;
  // RESP is terminated, so the scan cannot run past the answer.
  if (std::sscanf(p, "+CSQ: %d,%d", &rssi, &ber) < 1) return -1;
  char shown[32] = {0};
  std::snprintf(shown, sizeof shown, "%s", p + 5);
  if (char* e = std::strpbrk(shown, "\r\n")) *e = 0;
  dmsg("csq =%s \r\n", shown);
  // Accepts 0 to 31 and 99, the standard value for unknown. Anything else returns -1 and leaves
  // the last stored reading in place.
  if (rssi < 0 || (rssi > 31 && rssi != 99)) return -1;
  lte_csq.store(static_cast<uint8_t>(rssi));
  return rssi;
}

int load_csq() {
  for (int i = 0; i < 3; ++i) {
    int v = get_csq();
    // 0 and 99 are stored by get_csq but tried again here as no usable signal. With a silent modem
    // the three tries take about six seconds.
    if (v >= 1 && v <= 31) return 1;
  }
  return 0;
}

int get_sn(char* out, int cap) {
  if (!out || cap <= 0) return 0;
  out[0] = 0;
  for (int i = 0; i < 3; ++i) {
    if (i) usleep(100 * 1000);
    char resp[128];
    exec_at("AT+LCTSN=0,5\r\n", resp, sizeof resp);
    int n = sn_from_answer(resp, out, cap);
    if (n > 0) return n;
  }
  return 0;
}

// For the answer +LCTSN: "AB12" it skips the tag, the blank and the opening quote and copies AB12,
// returning 4. A number longer than CAP - 1 is cut and the cut length returned.
int sn_from_answer(const char* resp, char* out, int cap) {
  if (!resp || !out || cap <= 0) return 0;
  out[0] = 0;
  const char* p = find(resp, "+LCTSN:");
  if (!p) return 0;
  p += 7;
  // Blanks after the colon (the modem may send "+LCTSN: \"...\""), then the
  // opening quote.
  while (*p == ' ') ++p;
  if (*p == '"') ++p;
  // The number ends at the closing quote or the line end, within 32 characters.
  size_t n = 0;
  while (n < 32 && p[n] && p[n] != '"' && p[n] != '\r' && p[n] != '\n') ++n;
  if (n == 0) return 0;
  if (n > static_cast<size_t>(cap - 1)) n = static_cast<size_t>(cap - 1);
  std::memcpy(out, p, n);
  out[n] = 0;
  return static_cast<int>(n);
}

// Gathers the identities into one line, "iccid;sn;imei;mac;". A value that could not be read
// leaves its field empty, so a return of 1 says the file was written, not that every field is
// filled.
int load_sn_info() {
  char iccid[32] = {0}, sn[33] = {0}, imei[20] = {0}, mac[18] = {0};
  get_iccid(iccid);
  int n = get_sn(sn, sizeof sn);
  get_imei(imei);
  uint8_t m[6] = {0};
  // An all-zero address counts as unknown and leaves the field empty.
  if (modempeer::bt_mac(m) == 1 && (m[0] | m[1] | m[2] | m[3] | m[4] | m[5]))
    std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
  {
    std::lock_guard<std::mutex> g(modem_info_mu);
    std::memset(modem_info.sn, 0, sizeof modem_info.sn);
    // A number of 32 characters fills the field with no terminator, so readers must limit
    // themselves to its size.
    std::memcpy(modem_info.sn, sn,
                static_cast<size_t>(n) < sizeof modem_info.sn ? n : sizeof modem_info.sn);
  }
  std::string line = std::string(iccid) + ";" + sn + ";" + imei + ";" + mac + ";";
  std::string target = plat::path(kSnList);
  // Writing a temporary file, syncing it and renaming it over the target means that a power cut
  // leaves either the old list or the new one, not a half-written line.
  std::string tmp = target + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // The call stands before "&& ok" so that sync and close run even after a failed write; otherwise
  // the descriptor would leak.
  ok = (::fsync(fd) == 0) && ok;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    mlog(LOG_ERROR, "%d/%s write %s failed\n", __LINE__, __func__, kSnList);
    return 0;
  }
  return 1;
}

int get_modem_info(ModemInfo* out) {
  if (!out) return 0;
  std::lock_guard<std::mutex> g(modem_info_mu);
  *out = modem_info;
  return 1;
}

// Decides by the fifth character of the stored serial number. Until load_sn_info has run the field
// is zero and the result is 0.
int get_tlw310_version() {
  std::lock_guard<std::mutex> g(modem_info_mu);
  char c = modem_info.sn[4];
  return c == 'E' ? 1 : c == 'A' ? 2 : 0;
}

IOT_API int lte_restart() {
  char resp[128];
  exec_at("AT+RESET\r\n", resp, sizeof resp);
  return find(resp, "OK") ? 1 : 0;
}

// Reports only whether the thread started. The check itself goes on in the background and can end
// in a reboot.
IOT_API int wakeup_check_sim_online() {
  return tk::Thread_start(check_sim_handle, nullptr) != 0 ? 1 : 0;
}

IOT_API int get_standard() {
  char resp[128];
  if (exec_at("AT+PSRAT\r\n", resp, sizeof resp) < 2 && !find(resp, "PSRAT")) return 0;
  if (find(resp, "ERROR") || find(resp, "PSRAT:NONE") || !find(resp, "PSRAT")) return 0;
  // Group order matters because the search is by substring: "TDSCDMA" and "WCDMA" both contain
  // "CDMA", so they must be tested before the last group. An answer with WCDMA gives 2 here, but
  // would give 1 if the groups were swapped.
  for (const char* t : {"LTE", "TD LTE", "+PSRAT:TDD LTE", "TDSCDMA", "FDD LTE"})
    if (find(resp, t)) return 3;
  for (const char* t : {"HSPA+", "HSUPA", "HSDPA", "WCDMA"})
    if (find(resp, t)) return 2;
  for (const char* t : {"EVDO", "CDMA", "CDMA&EVDO", "EHRPD", "GPRS", "GSM", "EDGE"})
    if (find(resp, t)) return 1;
  return 0;
}

IOT_API int check_modem() {
  char resp[128];
  exec_at("AT+CPIN?\r\n", resp, sizeof resp);
  if (find(resp, "READY")) return 1;
  dmsg("%s check cpin failed.\n", __func__);
  return 0;
}

// Asks the library directly, so the result does not depend on gLte_Status or on a callback having
// run.
int wan_ip_ok() {
  QV_wwan_ip_addr_t addr;
  std::memset(&addr, 0, sizeof addr);
  return QV_WWAN_GetIPAddr(1, &addr) == 0 && addr.v4_valid ? 1 : 0;
}

// OUT10 needs room for ten bytes; they are zeroed first, so they stay zero when the ICCID cannot
// be read.
IOT_API int get_lte_iccid(uint8_t* out10) {
  if (!out10) return 0;
  std::memset(out10, 0, 10);
  char iccid[32] = {0};
  if (get_iccid(iccid) == 0) return 0;
  iccid_to_bytes(iccid, out10);
  return 1;
}
