// The modem library against a fake modem on the JSON socket: parameter checks
// without traffic, card files, the profile table, addresses, registration
// indications and the transport failures.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "modem/lib/qv_internal.h"
#include "modem_fakes.h"
#include "platform/modem/dsi.h"
#include "platform/modem/transport.h"

using namespace modemtest;
using namespace qvlib;

namespace {

class QvLibrary : public testsupport::SandboxTest {
 protected:
  // The reset comes first, so what an earlier test left in the data-call slots is gone, and the
  // clear after it drops lines logged up to then. The sink is set at debug level because tests
  // match the text of refusals and use some log lines as a signal that the library has handled an
  // indication.
  void SetUp() override {
    wwan_reset_for_test();
    LogCapture::clear();
    QV_OL_Liblog_Level_Set(QV_OL_LOG_DEBUG, LogCapture::sink);
  }
};

// Checks f about every 10 ms: the default 3000 gives 300 tries. Time spent inside f is not
// counted, so ms is a lower bound on the wait, and a value below 10 leaves just the final check.
bool wait_until(const std::function<bool()>& f, int ms = 3000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the final sleep, so a change during that sleep still counts.
  return f();
}

// A modem that opens clients and answers QMI messages from a table.
Value simple_modem(const Value& req, const std::map<int, Value>& qmi) {
  std::string op = req.get_str("op");
  if (op == "client_init") {
    Value a = Value::object();
    a.set("client", 7);
    return a;
  }
  if (op == "qmi") {
    // The lookup uses the message number alone and ignores the service, so two services sharing a
    // number would get the same answer from one table.
    auto it = qmi.find(static_cast<int>(req.get_num("msg")));
    if (it != qmi.end()) return qmi_ok(it->second);
    Value a = Value::object();
    Value r = Value::object();
    // A message missing from the table is answered with result 1, where qmi_ok puts 0. The caller
    // thus gets a prompt refusal instead of waiting for its timeout.
    r.set("result", 1);
    r.set("error", 0x47);
    a.set("resp", r);
    return a;
  }
  // An empty object is still sent, with the request's id added, and so acknowledges the operation.
  // A null Value here would mean silence, because FakeModem drops null answers.
  return Value::object();
}

// A modem for data calls: the profile table in order, the device name of a
// call, and the answers of simple_modem.
Value call_modem(const Value& r) {
  std::string op = r.get_str("op");
  if (op == "dsi_get_device_name") {
    Value a = Value::object();
    a.set("name", "rmnet_data0");
    return a;
  }
  // The requested index comes back as the context number, so index 5 reads as context 5. The table
  // check in QV_WWAN_Initialize then finds all profiles in order and has nothing to repair.
  if (op == "qmi" && r.get_num("msg") == kWdsGetProfileSettings) {
    Value f = Value::object();
    f.set("pdp_context_number", r["req"]["profile"].get_num("profile_index"));
    return qmi_ok(f);
  }
  return simple_modem(r, {});
}

// Builds the fields of a transparent card read, {"read_result":{"content":hex}}. The result and
// error codes are added later by qmi_ok, when simple_modem finds the message in its table.
Value read_result(const std::string& hex) {
  Value rr = Value::object();
  rr.set("content", hex);
  Value f = Value::object();
  f.set("read_result", rr);
  return f;
}

}  // namespace

TEST_F(QvLibrary, ParameterRefusalsSendNothing) {
  FakeModem modem(sandbox, [](const Value& r) { return simple_modem(r, {}); });
  struct Case {
    std::function<int()> call;
    const char* text;
  } cases[] = {
      {[] { return QV_SIM_VerifyPIN("123"); }, "param error pin code is too short."},
      {[] { return QV_SIM_VerifyPIN("123456789"); }, "param error pin code is too long."},
      {[] { return QV_SIM_VerifyPIN(nullptr); }, "param error pin is null."},
      {[] { return QV_SIM_Lock("12"); }, "param error pin code is too short."},
      {[] { return QV_SIM_ChangePIN("1234", "123"); },
       "param error new_pin code is too long or too short."},
      {[] { return QV_SIM_Unblock("123", "1234"); },
       "param error puk code is too long or too short."},
      {[] { return QV_DEV_GetImei(nullptr, 20); }, "parameter error:imei is null."},
      {[] { return QV_SIM_GetICCID(nullptr, 20); }, "parameter error. iccid is null."},
      {[] { return QV_NW_GetCurrCellInfo(nullptr); }, "param error, cell_info is null."},
      {[] { return QV_WWAN_StartDataCall(0); }, "profileId is invalid, must between 1-8."},
      {[] { return QV_WWAN_StartDataCall(9); }, "profileId is invalid, must between 1-8."},
      {[] { return QV_WWAN_StartDataCall(1); }, "need exec QV_WWAN_Initialize previous."},
      {[] { return QV_WWAN_SetAuthPref(1, static_cast<E_QV_WWAN_AUTH_PREF_T>(4)); },
       "auth :4 is invalid."},
  };
  // The return value alone would not tell which check refused the call, as a transport error is -1
  // too, so the log text is compared as well.
  for (auto& c : cases) {
    EXPECT_EQ(c.call(), -1) << c.text;
    EXPECT_TRUE(LogCapture::contains(c.text)) << c.text;
  }
  timer_t t;
  union sigval v {};
  // The pointer is good here and the last argument is 2; the call below has a null pointer with
  // last argument 0. Both must return -1.
  EXPECT_EQ(QV_Posix_Timer_Enable(
                &t, [](union sigval) {}, v, 1, 2),
            -1);
  EXPECT_EQ(QV_Posix_Timer_Enable(
                nullptr, [](union sigval) {}, v, 1, 0),
            -1);
  // FakeModem records a request before it calls the handler, so an empty list also rules out a
  // client_init: the arguments are refused before a QMI client is opened.
  EXPECT_TRUE(modem.requests().empty());
}

// With no FakeModem and no AtResponder in the sandbox, both the socket and the AT port lack a
// peer. QV_SIM_GetState reports this through its unknown state, while the other two calls return
// -1.
TEST_F(QvLibrary, NothingListeningIsATransportError) {
  char imei[20];
  EXPECT_EQ(QV_DEV_GetImei(imei, sizeof imei), -1);
  EXPECT_TRUE(LogCapture::contains("Init_instance failed. client_err:-1"));
  EXPECT_EQ(QV_SIM_GetState(), E_QV_SIM_STAT_UNKNOWN);
  EXPECT_EQ(QV_WWAN_Initialize(), -1);
  EXPECT_TRUE(LogCapture::contains("dsi_init failed, result:-1."));
}

TEST_F(QvLibrary, IdentityFromTheCardFilesAndTheCache) {
  // Atomic because the handler counts on the fake's thread while the test body reads the value.
  std::atomic<int> serial_requests{0};
  FakeModem modem(sandbox, [&](const Value& r) {
    if (r.get_num("msg") == kDmsGetSerialNumbers) ++serial_requests;
    Value serials = Value::object();
    serials.set("imei", "861234567890123");
    serials.set("esn", "80A1B2C3");
    serials.set("meid", "");  // no MEID: asked again every time
    const Value& req = r["req"];
    int fid = static_cast<int>(req["file_id"].get_num("file_id"));
    std::map<int, Value> t = {{kDmsGetSerialNumbers, serials}};
    // Card digits are stored with the two halves of each byte swapped: 98 64 00 21 43 65 reads as
    // 89 46 00 12 34 56, the ICCID expected below.
    if (fid == 0x2FE2) t[kUimReadTransparent] = read_result("986400214365");
    // The first byte, 08, is the length of what follows. Swapping the halves of 29 64 00 10 32 54
    // 76 98 gives 9246000123456789, and dropping the leading 9, which is not a digit of the IMSI,
    // leaves 246000123456789.
    if (fid == 0x6F07) t[kUimReadTransparent] = read_result("082964001032547698");
    return simple_modem(r, t);
  });
  char buf[32];
  ASSERT_EQ(QV_SIM_GetICCID(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "894600123456");
  ASSERT_EQ(QV_SIM_GetIMSI(buf, 20), 0);
  EXPECT_STREQ(buf, "246000123456789");
  char ten[10];
  ASSERT_EQ(QV_DEV_GetImei(ten, sizeof ten), 0);
  EXPECT_EQ(std::string(ten, 10), "8612345678");  // bounded, no terminator
  ASSERT_EQ(QV_DEV_GetImei(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "861234567890123");
  // Two QV_DEV_GetImei calls, two requests: the set of serials with no MEID is not served from the
  // cache.
  EXPECT_EQ(serial_requests.load(), 2);

  // The ICCID file request names the file and its path as the card expects.
  bool seen = false;
  for (const Value& r : modem.requests()) {
    const Value& f = r["req"]["file_id"];
    if (f.get_num("file_id") == 0x2FE2) {
      // The path is the master file 3F00 with its low byte first, hence 003F.
      EXPECT_EQ(f.get_str("path"), "003F");
      EXPECT_EQ(r["req"]["session_information"].get_num("aid_len"), 20);
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

// The modem reports success for this read, so the failure has to come from the library looking at
// the content and not from the QMI result.
TEST_F(QvLibrary, EmptyCardFileFails) {
  FakeModem modem(sandbox, [](const Value& r) {
    return simple_modem(r, {{kUimReadTransparent, read_result("")}});
  });
  char buf[20];
  EXPECT_EQ(QV_SIM_GetIMSI(buf, sizeof buf), -1);
  EXPECT_TRUE(LogCapture::contains("eap_proxy: IMSI read failure"));
}

// A WDS profile table: index -> context number (missing when absent).
struct ProfileModem {
  // The handler changes table and writes under mu on the fake's thread. Tests fill table before
  // the modem starts, and a write is recorded before its answer goes out, so it is in the list
  // once the library call that waited for that answer has returned.
  std::map<int, int> table;
  std::vector<std::string> writes;
  std::mutex mu;
  Value handle(const Value& r) {
    std::string op = r.get_str("op");
    if (op == "client_init") {
      Value a = Value::object();
      a.set("client", 3);
      return a;
    }
    if (op != "qmi") return Value::object();
    std::lock_guard<std::mutex> g(mu);
    int msg = static_cast<int>(r.get_num("msg"));
    const Value& req = r["req"];
    int idx = static_cast<int>(req["profile"].get_num("profile_index"));
    Value f = Value::object();
    if (msg == kWdsGetProfileSettings) {
      // The refusal is how the library learns that an index has no profile. The count() test also
      // matters because table[idx] on a missing index would insert it with context 0.
      if (!table.count(idx)) {
        Value a = Value::object();
        Value res = Value::object();
        res.set("result", 1);
        res.set("error", 0x11);
        a.set("resp", res);
        return a;
      }
      f.set("pdp_context_number", table[idx]);
      f.set("apn_name", "cmnet");
    } else if (msg == kWdsCreateProfile) {
      // A new profile takes its context number as its index, so creating context 3 fills index 3,
      // and deleting 5 and creating context 5 puts index 5 back in order.
      int n = static_cast<int>(req.get_num("pdp_context_number"));
      table[n] = n;
      writes.push_back("create " + std::to_string(n));
      f.set("extended_error_code", 0);
    } else if (msg == kWdsDeleteProfile) {
      table.erase(idx);
      writes.push_back("delete " + std::to_string(idx));
    } else if (msg == kWdsModifyProfile) {
      // The new name is recorded but not stored, so later reads of the settings still give
      // "cmnet".
      writes.push_back("modify " + std::to_string(idx) + " " + req.get_str("apn_name"));
    }
    return qmi_ok(f);
  }
};

TEST_F(QvLibrary, ProfileTableIsCheckedOnceAndRepaired) {
  ProfileModem pm;
  for (int i = 1; i <= 8; ++i) pm.table[i] = i;
  pm.table.erase(3);  // missing: created with context 3
  pm.table[5] = 9;    // wrong context: deleted and created again
  FakeModem modem(sandbox, [&](const Value& r) {
    // rfind with position 0 is a prefix test. All dsi_ operations are acknowledged with an empty
    // object, which is enough for QV_WWAN_Initialize to succeed.
    if (r.get_str("op").rfind("dsi_", 0) == 0) return Value::object();
    return pm.handle(r);
  });
  ASSERT_EQ(QV_WWAN_Initialize(), 0);
  // The library is already up, so a second call is refused rather than repeated.
  EXPECT_EQ(QV_WWAN_Initialize(), -1);
  char apn[20], user[20], pass[20];
  ASSERT_EQ(QV_WWAN_GetAPN(1, apn, sizeof apn, user, sizeof user, pass, sizeof pass), 0);
  EXPECT_STREQ(apn, "cmnet");
  // The order is part of the check: indexes are repaired in ascending order, and a wrong profile
  // is deleted before its replacement is created. The other six indexes cause no write.
  std::vector<std::string> expect = {"create 3", "delete 5", "create 5"};
  EXPECT_EQ(pm.writes, expect);
  // A second slot does not repeat the check.
  ASSERT_EQ(QV_WWAN_SetAPN(2, "CTNET", "u", "p"), 0);
  expect.push_back("modify 2 CTNET");
  EXPECT_EQ(pm.writes, expect);
}

TEST_F(QvLibrary, ProfileTableInOrderWritesNothing) {
  ProfileModem pm;
  for (int i = 1; i <= 8; ++i) pm.table[i] = i;
  FakeModem modem(sandbox, [&](const Value& r) {
    if (r.get_str("op").rfind("dsi_", 0) == 0) return Value::object();
    return pm.handle(r);
  });
  ASSERT_EQ(QV_WWAN_Initialize(), 0);
  E_QV_WWAN_CALL_STATUS_T st;
  ASSERT_EQ(QV_WWAN_StartDataCall(1), 0);
  ASSERT_EQ(QV_WWAN_GetDataState(1, &st), 0);
  // The modem acknowledges the start but sends no call event, and the slot moves on to connected
  // only through such an event.
  EXPECT_EQ(st, E_QV_WWAN_CALL_STATUS_CONNECTING);
  EXPECT_TRUE(pm.writes.empty());
}

namespace {
// Globals, because the handler is a plain function, and atomics, because events come in on a
// library thread while the test body polls.
std::atomic<int> conn_events{0};
std::atomic<int> last_status{-1};
std::atomic<int> last_profile{-1};
void conn_handler(int profile, E_QV_WWAN_CALL_STATUS_T status, void*) {
  // The counter goes up last. A test that waits for a count therefore finds the profile and status
  // of that event already stored.
  last_profile = profile;
  last_status = status;
  ++conn_events;
}
}  // namespace

TEST_F(QvLibrary, ConnectEventAndIpv4Addresses) {
  std::atomic<int64_t> call_id{-1};
  FakeModem* fm = nullptr;
  FakeModem modem(sandbox, [&](const Value& r) {
    std::string op = r.get_str("op");
    // Call events must carry the id the library chose for this call, so it is picked up from the
    // start request. The starting value -1 means that no start has been seen yet.
    if (op == "dsi_start") call_id = r.get_num("call");
    if (op == "dsi_get_ip_addr") {
      Value set = Value::object();
      set.set("iface", "10.1.2.3");
      set.set("gateway", "10.1.2.1");
      set.set("dns_primary", "8.8.4.4");
      set.set("dns_secondary", "");
      Value arr = Value::array();
      arr.push(set);
      Value a = Value::object();
      a.set("addrs", arr);
      return a;
    }
    return call_modem(r);
  });
  fm = &modem;
  ASSERT_EQ(QV_WWAN_Initialize(), 0);
  conn_events = 0;
  QV_WWAN_AddConnStateEventHandler(conn_handler, nullptr);
  QV_wwan_ip_addr_t addr;
  EXPECT_EQ(QV_WWAN_GetIPAddr(1, &addr), -1);  // not connected yet
  ASSERT_EQ(QV_WWAN_StartDataCall(1), 0);
  ASSERT_TRUE(wait_until([&] { return call_id.load() >= 0; }));
  Value ev = Value::object();
  ev.set("ind", "dsi");
  ev.set("call", Value(call_id.load()));
  // Event 1 reports the call as connected. The "call" field set above ties it to the slot that was
  // started.
  ev.set("evt", 1);
  fm->send(ev);
  ASSERT_TRUE(wait_until([] { return conn_events.load() == 1; }));
  EXPECT_EQ(last_profile.load(), 1);
  EXPECT_EQ(last_status.load(), E_QV_WWAN_CALL_STATUS_CONNECTED);
  EXPECT_EQ(QV_WWAN_StartDataCall(1), -1);  // already connected

  // The struct is filled with junk so that v4_valid being 1 and v6_valid being 0 shows that the
  // library wrote both flags, not that the memory happened to be zero.
  std::memset(&addr, 0xAB, sizeof addr);
  ASSERT_EQ(QV_WWAN_GetIPAddr(1, &addr), 0);
  EXPECT_EQ(addr.v4_valid, 1);
  EXPECT_EQ(addr.v6_valid, 0);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr.v4.iface_addr_s)->sin_addr, text,
            sizeof text);
  EXPECT_STREQ(text, "10.1.2.3");
  char name[32];
  ASSERT_EQ(QV_WWAN_GetDeviceName(1, name, sizeof name), 0);
  EXPECT_STREQ(name, "rmnet_data0");

  // An unnamed event id is ignored; no-net returns the slot to idle.
  ev.set("evt", 9);
  // Both events travel over the same stream in order, so event 9 is dealt with before event 2. A
  // count of 2 together with the idle status leaves no room for a callback caused by event 9.
  fm->send(ev);
  ev.set("evt", 2);
  fm->send(ev);
  ASSERT_TRUE(wait_until([] { return conn_events.load() == 2; }));
  EXPECT_EQ(last_status.load(), E_QV_WWAN_CALL_STATUS_IDLE);
}

namespace {

// A modem with one data call: it answers the address request only while the
// call is up (as the bench modem does), with the address it has now, and
// reports call events when the test says so.
struct AddressModem {
  std::mutex mu;
  bool up = false;
  std::string iface = "10.1.2.3";
  std::atomic<int64_t> call_id{-1};
  std::atomic<int> asked{0};
  // Declared last on purpose: its constructor starts the thread that calls answer(), so the
  // members above must exist by then. It is also destroyed first, which joins that thread before
  // the mutex and the state go away.
  FakeModem fake;
  explicit AddressModem(const testsupport::Sandbox& sb)
      : fake(sb, [this](const Value& r) { return answer(r); }) {}
  Value answer(const Value& r) {
    std::string op = r.get_str("op");
    // The id is taken from dsi_get_handle too, because one test works on plat::dsi directly and
    // sends an event without starting a call.
    if (op == "dsi_start" || op == "dsi_get_handle") call_id = r.get_num("call");
    if (op != "dsi_get_ip_addr") return call_modem(r);
    // Refused requests count too. That lets a test tell an error the library gave by itself from
    // one the modem was asked about.
    ++asked;
    Value a = Value::object();
    std::lock_guard<std::mutex> g(mu);
    if (!up) {
      a.set("err", -2);
      return a;
    }
    Value set = Value::object();
    set.set("iface", iface);
    set.set("gateway", "10.1.2.1");
    set.set("dns_primary", "8.8.4.4");
    set.set("dns_secondary", "");
    Value arr = Value::array();
    arr.push(set);
    a.set("addrs", arr);
    return a;
  }
  // The call's state and address change on the modem, then it says EVT.
  void event(int evt, bool now_up, const char* now_iface) {
    {
      // The new state is in place before the event goes out, so a library that asks for the
      // address on seeing the event gets the new one. A null now_iface keeps the present address.
      std::lock_guard<std::mutex> g(mu);
      up = now_up;
      if (now_iface) iface = now_iface;
    }
    Value ev = Value::object();
    ev.set("ind", "dsi");
    ev.set("call", Value(call_id.load()));
    ev.set("evt", evt);
    fake.send(ev);
  }
};

// Valid for an IPv4 address only, as the storage is read as sockaddr_in. The zeroed buffer makes
// the result an empty string if the conversion fails.
std::string v4_text(const sockaddr_storage& a) {
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, text, sizeof text);
  return text;
}

// Folds the outcomes for profile 1 into one string for easy comparison: "error" when the call
// fails, "none" when it succeeds without an IPv4 address, and otherwise the address.
std::string wwan_v4() {
  QV_wwan_ip_addr_t addr;
  std::memset(&addr, 0, sizeof addr);
  if (QV_WWAN_GetIPAddr(1, &addr) != 0) return "error";
  return addr.v4_valid ? v4_text(addr.v4.iface_addr_s) : "none";
}

}  // namespace

// The report passes ask for the address every second: the modem is asked once
// per connection, and a call that dropped and came back with another address
// shows the new one as soon as the connect event is in.
TEST_F(QvLibrary, AddressIsAskedOncePerCallAndNeverOutlivesACallEvent) {
  AddressModem modem(sandbox);
  ASSERT_EQ(QV_WWAN_Initialize(), 0);
  conn_events = 0;
  QV_WWAN_AddConnStateEventHandler(conn_handler, nullptr);
  ASSERT_EQ(QV_WWAN_StartDataCall(1), 0);
  ASSERT_TRUE(wait_until([&] { return modem.call_id.load() >= 0; }));
  modem.event(1, true, nullptr);
  ASSERT_TRUE(wait_until([] { return conn_events.load() == 1; }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(wwan_v4(), "10.1.2.3");
  // Five reads cost one request: the first asks the modem and the other four are served from what
  // was kept.
  EXPECT_EQ(modem.asked.load(), 1);

  // Dropped: no address; back with a new one: the new one at once.
  modem.event(2, false, nullptr);
  ASSERT_TRUE(wait_until([] { return conn_events.load() == 2; }));
  EXPECT_EQ(wwan_v4(), "error");
  modem.event(1, true, "10.9.8.7");
  ASSERT_TRUE(wait_until([] { return conn_events.load() == 3; }));
  EXPECT_EQ(wwan_v4(), "10.9.8.7");
  EXPECT_EQ(wwan_v4(), "10.9.8.7");
  // One request per connection. The read that gave "error" while the call was down is not among
  // them, so the library refused it without asking the modem.
  EXPECT_EQ(modem.asked.load(), 2);

  // A new address on the same call comes with its own event.
  modem.event(7, true, "10.5.5.5");
  // The address itself is polled because event 7 does not reach the connection handler: the
  // counter stands at 3, and the next drop brings it to 4.
  EXPECT_TRUE(wait_until([] { return wwan_v4() == "10.5.5.5"; }));

  // Stopping forgets it too: a restarted call is asked again.
  int asked = modem.asked.load();
  ASSERT_EQ(QV_WWAN_StopDataCall(1), 0);
  modem.event(2, false, nullptr);
  // The drop has to be handled before the restart. Otherwise the late event could be taken for the
  // end of the new call.
  ASSERT_TRUE(wait_until([] { return conn_events.load() == 4; }));
  ASSERT_EQ(QV_WWAN_StartDataCall(1), 0);
  modem.event(1, true, "10.6.6.6");
  ASSERT_TRUE(wait_until([] { return conn_events.load() == 5; }));
  EXPECT_EQ(wwan_v4(), "10.6.6.6");
  EXPECT_EQ(modem.asked.load(), asked + 1);
}

// A broken link to the modem: what was learnt over it is not used again, the
// modem is asked (here it no longer knows the call, as after a restart).
TEST_F(QvLibrary, AddressIsAskedAgainAfterTheModemLinkBroke) {
  AddressModem modem(sandbox);
  ASSERT_EQ(plat::dsi::init(plat::dsi::kModeGeneral), 0);
  // A lambda without captures can be passed as a function pointer but cannot use a local of the
  // test, so the counter is static. It is set to 0 by hand because a static keeps its value if the
  // test is repeated in one process.
  static std::atomic<int> events{0};
  events = 0;
  plat::dsi::Handle h = plat::dsi::get_data_srvc_hndl(
      [](plat::dsi::Handle, void*, int, const plat::dsi::EventPayload*) { ++events; }, nullptr);
  ASSERT_NE(h, nullptr);
  modem.event(1, true, nullptr);
  ASSERT_TRUE(wait_until([] { return events.load() == 1; }));
  plat::dsi::AddrInfo a[1];
  ASSERT_EQ(plat::dsi::get_ip_addr(h, a, 1), 0);
  ASSERT_EQ(plat::dsi::get_ip_addr(h, a, 1), 0);
  EXPECT_EQ(v4_text(a[0].iface), "10.1.2.3");
  EXPECT_EQ(modem.asked.load(), 1);

  // Read before the disconnect, so the wait below has an old value to compare with.
  const unsigned link = plat::modem::link_generation();
  {
    // The call goes down on the modem without an event. The break of the link is thus the one
    // thing that can make the library forget the address it kept.
    std::lock_guard<std::mutex> g(modem.mu);
    modem.up = false;
  }
  plat::modem::disconnect();
  ASSERT_TRUE(wait_until([&] { return plat::modem::link_generation() != link; }));
  // The array still holds the address from the earlier successful call. Clearing it lets the
  // iface_valid check show that the failed call filled nothing in.
  std::memset(a, 0, sizeof a);
  EXPECT_EQ(plat::dsi::get_ip_addr(h, a, 1), plat::modem::kErrInvalidHandle);
  EXPECT_FALSE(a[0].iface_valid);
  // The second request proves that the error came from the modem over a new connection. FakeModem
  // accepts again after the old one has ended.
  EXPECT_EQ(modem.asked.load(), 2);
}

namespace {
std::atomic<int> fast_events{0};
std::atomic<int> fast_status{-1};
void fast_handler(int, E_QV_WWAN_CALL_STATUS_T status, void*) {
  // Status first, counter second, as in conn_handler: the modem's handler waits on the counter and
  // the test then reads the status.
  fast_status = status;
  ++fast_events;
}
}  // namespace

// A modem that reports the call's event before it answers the start (or stop)
// request, as a fast network does: the event's state is what the slot keeps.
TEST_F(QvLibrary, CallEventsBeforeTheStartOrStopAnswerAreKept) {
  fast_events = 0;
  fast_status = -1;
  std::atomic<bool> refuse{false};
  // The handler needs the modem to send events, but it is written before the modem exists. The
  // pointer is set before QV_WWAN_Initialize, so it is valid by the time a start or stop request
  // comes in.
  FakeModem* fm = nullptr;
  FakeModem modem(sandbox, [&](const Value& r) {
    std::string op = r.get_str("op");
    if (op == "dsi_start" || op == "dsi_stop") {
      if (op == "dsi_start" && refuse.load()) {
        Value a = Value::object();
        a.set("err", -1);
        return a;
      }
      int before = fast_events.load();
      Value ev = Value::object();
      ev.set("ind", "dsi");
      ev.set("call", Value(r.get_num("call")));
      ev.set("evt", op == "dsi_start" ? 1 : 2);
      // Sending from inside the handler works because FakeModem::run does not hold its mutex while
      // the handler runs; send() takes that same mutex.
      fm->send(ev);
      // the answer goes out only once the event has been handled
      wait_until([&] { return fast_events.load() > before; }, 5000);
      return Value::object();
    }
    return call_modem(r);
  });
  fm = &modem;
  ASSERT_EQ(QV_WWAN_Initialize(), 0);
  QV_WWAN_AddConnStateEventHandler(fast_handler, nullptr);
  E_QV_WWAN_CALL_STATUS_T st;

  ASSERT_EQ(QV_WWAN_StartDataCall(1), 0);
  // No wait is needed: the modem held back its answer until the event had been handled, so the
  // callback has run before QV_WWAN_StartDataCall returns.
  EXPECT_EQ(fast_events.load(), 1);
  EXPECT_EQ(fast_status.load(), E_QV_WWAN_CALL_STATUS_CONNECTED);
  ASSERT_EQ(QV_WWAN_GetDataState(1, &st), 0);
  // The slot is marked connecting when a start is accepted, and that must not overwrite the
  // connected state the event has already set.
  EXPECT_EQ(st, E_QV_WWAN_CALL_STATUS_CONNECTED);
  char name[32];
  EXPECT_EQ(QV_WWAN_GetDeviceName(1, name, sizeof name), 0);  // routes can be set up

  ASSERT_EQ(QV_WWAN_StopDataCall(1), 0);
  EXPECT_EQ(fast_events.load(), 2);
  ASSERT_EQ(QV_WWAN_GetDataState(1, &st), 0);
  EXPECT_EQ(st, E_QV_WWAN_CALL_STATUS_IDLE);

  // A refused start leaves the state it found.
  refuse = true;
  EXPECT_EQ(QV_WWAN_StartDataCall(1), -1);
  ASSERT_EQ(QV_WWAN_GetDataState(1, &st), 0);
  // The state before the attempt was idle, so a refused start must not leave the slot at
  // connecting, or it would look like a call in progress.
  EXPECT_EQ(st, E_QV_WWAN_CALL_STATUS_IDLE);
  EXPECT_TRUE(LogCapture::contains("dsi_start_data_call failed.result:"));
}

namespace {
std::atomic<int> reg_calls{0};
std::atomic<int> reg_last{-1};
void reg_handler(E_QV_WWAN_NET_REG_STATE_T s) {
  reg_last = s;
  ++reg_calls;
}
}  // namespace

TEST_F(QvLibrary, RegistrationIndicationsOnChangeOnly) {
  reg_calls = 0;
  reg_last = -1;
  FakeModem modem(sandbox, [](const Value& r) {
    return simple_modem(r, {{kNasGetServingSystem, Value::object()}});
  });
  ASSERT_EQ(QV_NW_AddRegStateEventHandler(reg_handler), 0);
  // Builds a pushed serving-system message. It has no request id, since send() adds none; the
  // "ind", "svc" and "msg" fields say what it is.
  auto ind = [&](int state) {
    Value ss = Value::object();
    ss.set("registration_state", state);
    Value data = Value::object();
    data.set("serving_system", ss);
    Value m = Value::object();
    m.set("ind", "qmi");
    m.set("svc", "nas");
    m.set("msg", kNasServingSystemInd);
    m.set("data", data);
    modem.send(m);
  };
  ind(1);
  ind(1);
  ind(2);
  ASSERT_TRUE(wait_until([] { return reg_calls.load() >= 2; }));
  // Time for a surplus callback to show up. The wait above ends at the second call, so a third one
  // would otherwise be missed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // States 1, 1, 2 give two calls, one for the first 1 and one for the 2; the repeated 1 is
  // swallowed.
  EXPECT_EQ(reg_calls.load(), 2);
  EXPECT_EQ(reg_last.load(), 2);
}

TEST_F(QvLibrary, ServiceDownReleasesAndTheNextRequestReopens) {
  std::atomic<int> inits{0};
  FakeModem modem(sandbox, [&](const Value& r) {
    if (r.get_str("op") == "client_init") ++inits;
    Value serials = Value::object();
    serials.set("imei", "861234567890123");
    serials.set("esn", "");
    serials.set("meid", "");
    return simple_modem(r, {{kDmsGetSerialNumbers, serials}});
  });
  char imei[20];
  ASSERT_EQ(QV_DEV_GetImei(imei, sizeof imei), 0);
  Value down = Value::object();
  down.set("ind", "svc_down");
  down.set("svc", "dms");
  modem.send(down);
  // The log line shows that the old client is gone. Asking earlier could still use that client,
  // and the count of client_init requests would then stay at 1.
  ASSERT_TRUE(wait_until([] { return LogCapture::contains("QMI dms client released"); }));
  ASSERT_EQ(QV_DEV_GetImei(imei, sizeof imei), 0);
  EXPECT_EQ(inits.load(), 2);
}

// Bring-ups that fail (nothing listening yet) and reopens after the service
// went down leave one notifier per client: a service-up event is reported once.
TEST_F(QvLibrary, FailedBringUpsAndReopensKeepOneNotifier) {
  char imei[20];
  // This attempt fails after the library has begun to set up its dms client, the case in which a
  // second notifier could be left behind.
  EXPECT_EQ(QV_DEV_GetImei(imei, sizeof imei), -1);  // no modem yet
  FakeModem modem(sandbox, [&](const Value& r) {
    Value serials = Value::object();
    serials.set("imei", "861234567890123");
    serials.set("esn", "");  // not cached: every call asks the modem
    serials.set("meid", "");
    return simple_modem(r, {{kDmsGetSerialNumbers, serials}});
  });
  ASSERT_EQ(QV_DEV_GetImei(imei, sizeof imei), 0);
  for (int i = 1; i <= 2; ++i) {
    Value down = Value::object();
    down.set("ind", "svc_down");
    down.set("svc", "dms");
    modem.send(down);
    // The log is not cleared between rounds, so round i waits for a total of i lines: 1, then 2.
    ASSERT_TRUE(wait_until([&] { return LogCapture::count("QMI dms client released") == i; }));
    ASSERT_EQ(QV_DEV_GetImei(imei, sizeof imei), 0);  // reopened
  }
  // Cleared so that the count below covers the service-up event alone.
  LogCapture::clear();
  Value up = Value::object();
  up.set("ind", "svc_up");
  up.set("svc", "dms");
  modem.send(up);
  ASSERT_TRUE(wait_until([] { return LogCapture::contains("QMI dms service is back up."); }));
  // The first line ends the wait above; a leftover notifier would add its own line shortly after,
  // so it is given time to appear before the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(LogCapture::count("QMI dms service is back up."), 1);
}

TEST_F(QvLibrary, NoAnswerTimesOut) {
  FakeModem modem(sandbox, [](const Value& r) {
    if (r.get_str("op") == "client_init") return simple_modem(r, {});
    // A null Value makes FakeModem send nothing, so the request reaches the modem but stays
    // unanswered and has to end by its own time limit.
    return Value();  // silence
  });
  plat::mjson::Value req = plat::mjson::Value::object();
  req.set("op", "qmi");
  EXPECT_EQ(plat::modem::request(req, nullptr, 200), plat::modem::kErrTimeout);
}

namespace {
// One object holds the fields of four different NAS answers, so the same value can serve all four
// messages; a reader picks the fields it knows.
Value nas_fields(bool roaming) {
  Value f = Value::object();
  Value srv = Value::object();
  srv.set("srv_status", kSrvStatusFull);
  f.set("lte_srv_status_info", srv);
  Value sys = Value::object();
  sys.set("roam_status", roaming ? 1 : 0);
  f.set("lte_sys_info", sys);
  Value ss = Value::object();
  ss.set("registration_state", 1);
  f.set("serving_system", ss);
  Value sig = Value::object();
  // Differs from lte_rsrp on purpose: the test can then tell which of the two the library reports
  // as the signal.
  sig.set("sig_strength", -70);
  f.set("signal_strength", sig);
  f.set("lte_rsrp", -97);
  Value er = Value::array();
  er.push(3);
  f.set("error_rate", er);
  Value lte = Value::object();
  // The network code is packed in swapped halves: 64 F0 11 gives the digits 4 6 0 for the MCC, an
  // F that fills the unused third MNC digit, and 1 1 for the MNC.
  lte.set("plmn", "64F011");
  lte.set("tac", 0x2A1B);
  lte.set("serving_cell_id", 301);
  Value cells = Value::array();
  // Values are in tenths and get rounded to the nearest whole: -1055 becomes -106 and -1054
  // becomes -105. Cutting off the fraction would give -105 for both, and rounding down would give
  // -106 for both.
  for (int rsrp : {-1055, -1054, -1200}) {
    Value c = Value::object();
    c.set("pci", 400 + static_cast<int>(cells.size()));
    c.set("rsrp", rsrp);
    cells.push(c);
  }
  lte.set("cells", cells);
  f.set("lte_intra", lte);
  return f;
}
}  // namespace

TEST_F(QvLibrary, RegistrationSignalAndCellsWithTheAtSideChannel) {
  FakeModem modem(sandbox, [](const Value& r) {
    Value f = nas_fields(true);
    return simple_modem(r, {{kNasGetSysInfo, f},
                            {kNasGetServingSystem, f},
                            {kNasGetSignalStrength, f},
                            {kNasGetCellLocationInfo, f}});
  });
  AtResponder at(sandbox, [](const std::string& cmd) {
    if (cmd == "AT+PSRAT") return at_ok("+PSRAT:TDD LTE");
    if (cmd == "AT+CNUM") return at_ok("+CNUM: \"\",\"13800000000\",129");
    return std::string("\r\nERROR\r\n");
  });
  E_QV_NW_RADIO_ACCESS_TYPE_T access;
  E_QV_WWAN_NET_REG_STATE_T state;
  int rssi = 0, ber = 0;
  ASSERT_EQ(QV_NW_GetRegState(&access, &state, &rssi, &ber), 0);
  EXPECT_EQ(access, E_QV_NW_RAT_E_UTRAN);
  // The registration state alone says registered; roam_status 1 in the LTE system information
  // turns it into roaming.
  EXPECT_EQ(state, E_QV_WWAN_REG_ROAMING);
  EXPECT_EQ(rssi, -97);  // LTE mode: the RSRP
  EXPECT_EQ(ber, 3);

  qv_cellinfo_s_type cell;
  std::memset(&cell, 0, sizeof cell);
  ASSERT_EQ(QV_NW_GetCurrCellInfo(&cell), 0);
  EXPECT_STREQ(cell.mcc, "460");
  EXPECT_STREQ(cell.mnc, "11");
  EXPECT_EQ(cell.lac_id, 0x2A1B);
  EXPECT_EQ(cell.cell_id, 301);
  EXPECT_EQ(cell.csq_rssi, -97);

  qv_cellinfo_s_type ngbr[2];
  std::memset(ngbr, 0, sizeof ngbr);
  qv_cellinfo_s_type* p = ngbr;
  // The modem lists three cells but the array has room for two, so the third is left out and the
  // return value is the number filled in.
  EXPECT_EQ(QV_NW_GetNgbrCellInfo(&p, 2), 2);  // bounded by the array length
  EXPECT_EQ(ngbr[0].csq_rssi, -106);
  EXPECT_EQ(ngbr[1].csq_rssi, -105);

  char name[16], mcc[4], mnc[4];
  ASSERT_EQ(QV_NW_GetNetworkNameMccMnc(name, sizeof name, mcc, sizeof mcc, mnc, sizeof mnc), 0);

  char number[8];
  ASSERT_EQ(QV_SIM_GetNumber(number, sizeof number), 0);
  EXPECT_EQ(std::string(number, 8), "13800000");  // at most the buffer length
}

// A NUL byte inside an AT answer (line noise) does not hide the final "OK"
// after it: the exchange succeeds with the text before the NUL.
TEST_F(QvLibrary, NulInsideAnAtAnswerStillEndsOnItsOk) {
  AtResponder at(sandbox, [](const std::string& cmd) {
    // The escape \0 is followed by a comma; a digit there would be read as part of the octal
    // escape and the NUL would be lost.
    static const char kNoisy[] = "\r\n+CNUM: \"\",\"13800000000\"\0,129\r\n\r\nOK\r\n";
    // The explicit length keeps the bytes after the NUL, where the plain string constructor would
    // stop at it. The final -1 leaves out the terminator of the literal.
    if (cmd == "AT+CNUM") return std::string(kNoisy, sizeof kNoisy - 1);
    return std::string("\r\nERROR\r\n");
  });
  char number[16];
  ASSERT_EQ(QV_SIM_GetNumber(number, sizeof number), 0);
  EXPECT_STREQ(number, "13800000000");
}

// An answer longer than the 128-byte response buffer is read in chunks; a
// final "OK" split across two of them still ends the exchange.
TEST_F(QvLibrary, FinalAnswerAcrossTwoReadsIsSeen) {
  // 127 bytes fill the first read; its last byte is the "O" of "OK".
  std::string body = "+CNUM: \"\",\"13800000000\",129\r\n+CNUM: \"\",\"";
  std::string answer = "\r\n" + body;
  const std::string end = "\",129\r\n";
  // The padding puts "OK" at offset 126: 42 characters so far, 77 sevens and the 7 characters of
  // end. AtResponder sends the echo 30 ms ahead as a chunk of its own, so it does not shift this
  // count.
  answer += std::string(126 - end.size() - answer.size(), '7') + end;
  answer += "OK\r\n";
  // Guards the layout: if the texts above are edited and "OK" moves, the test stops here instead
  // of passing without a split.
  ASSERT_EQ(answer.find("OK"), 126u);
  AtResponder at(sandbox, [&](const std::string& cmd) {
    return cmd == "AT+CNUM" ? answer : std::string("\r\nERROR\r\n");
  });
  char number[16];
  EXPECT_EQ(QV_SIM_GetNumber(number, sizeof number), 0);
}

TEST_F(QvLibrary, SimStateFallsBackToTheAtPort) {
  // Atomic because the test changes it while the modem thread reads it to build card answers.
  std::atomic<int> pin_state{kPinUnknown};
  FakeModem modem(sandbox, [&](const Value& r) {
    Value pin1 = Value::object();
    pin1.set("pin_state", pin_state.load());
    pin1.set("pin_retries", 3);
    pin1.set("puk_retries", 10);
    Value app = Value::object();
    app.set("pin1", pin1);
    Value apps = Value::array();
    apps.push(app);
    Value card = Value::object();
    card.set("card_state", 1);
    card.set("app_info", apps);
    Value cards = Value::array();
    cards.push(card);
    Value cs = Value::object();
    cs.set("card_info", cards);
    Value f = Value::object();
    f.set("card_status", cs);
    Value busy = Value::array();
    busy.push(0);
    f.set("sim_busy_status", busy);
    return simple_modem(r, {{kUimGetCardStatus, f}});
  });
  AtResponder at(sandbox, [](const std::string&) {
    return std::string("\r\n+CME ERROR: SIM not inserted\r\n");
  });
  EXPECT_EQ(QV_SIM_GetState(), E_QV_SIM_STAT_NOT_INSERTED);
  // With the PIN state unknown there is no usable retry count, so the 3 in the modem's answer is
  // not passed on. Once the state is known, the same call returns it.
  EXPECT_EQ(QV_SIM_GetPINTriesCnt(), -1);  // PIN state unknown
  EXPECT_TRUE(LogCapture::contains("sim unknown."));
  pin_state = kPinDisabled;
  EXPECT_EQ(QV_SIM_GetState(), E_QV_SIM_STAT_READY);
  EXPECT_EQ(QV_SIM_GetPINTriesCnt(), 3);
  EXPECT_EQ(QV_SIM_GetPUKTriesCnt(), 10);
  // The single command belongs to the first QV_SIM_GetState. The retry counters did not use the AT
  // port, not even while the PIN state was unknown.
  EXPECT_EQ(at.commands().size(), 1u);  // asked only while the card state was unknown
}
