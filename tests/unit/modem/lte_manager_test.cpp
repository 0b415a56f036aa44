// LTE manager: the supervision ladder pass by pass, the access-point table,
// the AT exchange with its echo rule against a real pty, and the parsers of
// the identity answers.
#include "modem/lte_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "modem/lte_ladder.h"
#include "modem_fakes.h"

using namespace modemtest;
using Bytes = std::vector<uint8_t>;

namespace {

struct LadderRun {
  std::vector<unsigned> redials;  // counts at entry of the passes that re-dialled
  std::vector<unsigned> toggles;  // counts after the increment of toggling passes
  std::vector<unsigned> resets;   // counts at entry of the passes that wrapped to 0
};

// Drives PASSES supervision seconds without a data call.
LadderRun run_ladder(int passes, int lte_timeout, bool dial_success, int reg_cs_ok = 0) {
  LadderRun r;
  unsigned count = 0;
  for (int i = 0; i < passes; ++i) {
    LteLadderInput in{false, reg_cs_ok, dial_success, lte_timeout};
    unsigned before = count;
    LteLadderStep s = lte_ladder_step(&count, in);
    if (s.redial) r.redials.push_back(before);
    if (s.toggle) r.toggles.push_back(before + 1);
    if (count == 0) r.resets.push_back(before);
  }
  return r;
}

}  // namespace

TEST(LteLadder, RedialPoints) {
  LadderRun r = run_ladder(100, 10800, false);
  std::vector<unsigned> expect = {3, 19, 39, 59, 79, 99};
  EXPECT_EQ(r.redials, expect);
}

TEST(LteLadder, FlightModeTogglesAndTheLteTimeout) {
  LadderRun r = run_ladder(2000, 10800, false);
  std::vector<unsigned> expect = {300, 500, 800, 1100, 1400, 1700};
  EXPECT_EQ(r.toggles, expect);
  EXPECT_TRUE(r.resets.empty());

  // LteTimeout 1000: back to 0 at 1001, so 1100 is never reached.
  r = run_ladder(1200, 1000, false);
  expect = {300, 500, 800};
  EXPECT_EQ(r.toggles, expect);
  ASSERT_FALSE(r.resets.empty());
  EXPECT_EQ(r.resets[0], 1000u);  // the pass entering with 1000 ends at 1001 -> 0
  // the ladder starts again: the next re-dial is at count 3 of the new round
  std::set<unsigned> redial_set(r.redials.begin(), r.redials.end());
  EXPECT_TRUE(redial_set.count(3));
}

TEST(LteLadder, AfterMqttSuccessTheCountWrapsAt601) {
  LadderRun r = run_ladder(1500, 10800, true);
  std::vector<unsigned> expect = {300, 500, 300, 500};
  EXPECT_EQ(r.toggles, expect);
  ASSERT_FALSE(r.resets.empty());
  EXPECT_EQ(r.resets[0], 600u);
}

TEST(LteLadder, RegisteredEventDialsAtOnceAndDataClearsTheCount) {
  unsigned count = 0;
  LteLadderStep s = lte_ladder_step(&count, {false, 1, false, 10800});
  EXPECT_TRUE(s.redial);  // count 0, registration reported
  EXPECT_EQ(count, 1u);
  count = 7;
  s = lte_ladder_step(&count, {false, 1, false, 10800});
  EXPECT_TRUE(s.redial);  // not a ladder point, but a dial is pending
  s = lte_ladder_step(&count, {false, 2, false, 10800});
  EXPECT_FALSE(s.redial);
  EXPECT_EQ(s.count_at_entry, 8u);
  s = lte_ladder_step(&count, {true, 3, false, 10800});
  EXPECT_FALSE(s.redial);
  EXPECT_EQ(count, 0u);
  count = 9;
  EXPECT_TRUE(lte_ladder_step(&count, {false, 0, false, 10800}).print_count);
}

TEST(LteApn, TableSelection) {
  struct Case {
    const char* imsi;
    const char* apn;  // null: no row, the profile keeps its APN
    bool account;
  } cases[] = {
      {"460110123456789", "CTNET", true},
      {"460030000000000", "ctnet", true},
      {"460000000000000", "cmnet", false},
      {"460090000000000", "3gnet", false},
      {"234500000000000", "hologram", false},
      {"310260000000000", nullptr, false},
      {"4601", nullptr, false},
  };
  for (const Case& c : cases) {
    int row = lte_apn_row(c.imsi);
    if (!c.apn) {
      EXPECT_EQ(row, -1) << c.imsi;
      continue;
    }
    ASSERT_GE(row, 0) << c.imsi;
    EXPECT_STREQ(lte_apn_name(row), c.apn);
    EXPECT_EQ(lte_apn_needs_account(row), c.account) << c.imsi;
  }
}

class ExecAt : public testsupport::SandboxTest {
 protected:
  void SetUp() override { lte_reset_signal_for_test(); }
};

// A modem stand-in that is gone (its pty closed) while the service still sends
// AT commands: the number of its pty goes to the next pty opened, here a line of
// another test. The command must not arrive there (it once reached a lock
// controller line as "AT+CFUN=1\r\n").
TEST_F(ExecAt, CommandAfterTheModemIsGoneReachesNoOtherLine) {
  std::string number;
  {
    testsupport::PtyPair modem;
    modem.link_as(sandbox, "/dev/smd7");
    number = modem.slave_name();
  }
  // Pty numbers are handed out lowest first; other processes may take this one first.
  std::vector<std::unique_ptr<testsupport::PtyPair>> opened;
  testsupport::PtyPair* other = nullptr;
  for (int i = 0; i < 64 && !other; ++i) {
    opened.push_back(std::make_unique<testsupport::PtyPair>());
    if (opened.back()->slave_name() == number) other = opened.back().get();
  }
  if (!other) GTEST_SKIP() << number << " was taken by another process";
  EXPECT_EQ(network_set_airplane_off(), -1);
  EXPECT_EQ("", other->read_for(300)) << "the command reached " << number;
}

TEST_F(ExecAt, EchoIsKeptAndTheAnswerEndsTheExchange) {
  AtResponder at(sandbox, [](const std::string& cmd) {
    return cmd == "AT+CSQ" ? at_ok("+CSQ: 23,99") : std::string("\r\nERROR\r\n");
  });
  char resp[128];
  int n = exec_at("AT+CSQ\r\n", resp, sizeof resp);
  std::string got(resp);
  EXPECT_EQ(got.rfind("AT+CSQ\r", 0), 0u) << got;  // the echo first
  EXPECT_NE(got.find("+CSQ: 23,99"), std::string::npos);
  EXPECT_EQ(n, static_cast<int>(at_ok("+CSQ: 23,99").size()));  // the last chunk's length
  EXPECT_EQ(get_csq(), 23);
  uint8_t csq = 0;
  get_lte_csq(&csq);
  EXPECT_EQ(csq, 23);
}

TEST_F(ExecAt, WithoutEchoTheFirstChunkEndsIt) {
  AtResponder at(
      sandbox, [](const std::string&) { return at_ok("+CGMI: Bench"); }, false);
  char resp[64];
  int n = exec_at("AT+CGMI\r\n", resp, sizeof resp);
  EXPECT_EQ(n, static_cast<int>(std::strlen(resp)));
  EXPECT_NE(std::string(resp).find("OK"), std::string::npos);
}

TEST_F(ExecAt, SmallBufferStaysTerminated) {
  AtResponder at(sandbox, [](const std::string&) {
    return at_ok("+LCTSN:\"" + std::string(100, 'Z') + "\"");
  });
  char resp[24];
  std::memset(resp, 'x', sizeof resp);
  exec_at("AT+LCTSN=0,5\r\n", resp, 16);
  EXPECT_LT(std::strlen(resp), 16u);
  EXPECT_EQ(resp[16], 'x');  // nothing written past the given size
}

TEST_F(ExecAt, SilentModemAndMissingPort) {
  char resp[32];
  EXPECT_EQ(exec_at("AT\r\n", resp, sizeof resp), 0);  // no /dev/smd7 at all
  EXPECT_EQ(resp[0], 0);
  EXPECT_EQ(exec_at(nullptr, resp, sizeof resp), 0);
  AtResponder at(
      sandbox, [](const std::string&) { return std::string(); }, false);
  int n = exec_at("AT+CSQ\r\n", resp, sizeof resp);
  EXPECT_EQ(n, 8);  // nothing read: the bytes written
  EXPECT_EQ(resp[0], 0);
  EXPECT_EQ(get_csq(), -1);
}

TEST_F(ExecAt, SerialNumberAndCsqParsersStayInsideTheAnswer) {
  std::mutex mu;
  std::string sn_answer;
  auto set_sn = [&](const std::string& a) {
    std::lock_guard<std::mutex> g(mu);
    sn_answer = a;
  };
  AtResponder at(sandbox, [&](const std::string& cmd) {
    if (cmd == "AT+LCTSN=0,5") {
      std::lock_guard<std::mutex> g(mu);
      return sn_answer;
    }
    if (cmd == "AT+CSQ") return std::string("\r\n+CSQ:");  // cut short
    return std::string("\r\nERROR\r\n");
  });
  char sn[33];
  set_sn(at_ok("+LCTSN:\"RK41E3100012345\""));
  EXPECT_EQ(get_sn(sn, sizeof sn), 15);
  EXPECT_STREQ(sn, "RK41E3100012345");
  set_sn(at_ok("+LCTSN: \"RK41E3100012345\""));  // a blank after the colon
  EXPECT_EQ(get_sn(sn, sizeof sn), 15);
  EXPECT_STREQ(sn, "RK41E3100012345");
  set_sn("\r\n+LCTSN:");  // nothing after the prefix
  EXPECT_EQ(get_sn(sn, sizeof sn), 0);
  set_sn(at_ok("+LCTSN:\"" + std::string(40, '7')));  // no closing quote
  EXPECT_EQ(get_sn(sn, sizeof sn), 32);
  EXPECT_EQ(std::string(sn), std::string(32, '7'));
  EXPECT_EQ(get_csq(), -1);
}

TEST(SerialNumberAnswer, QuotesBlanksAndLineEnds) {
  struct Case {
    const char* answer;
    const char* sn;
  } cases[] = {
      {"AT+LCTSN=0,5\r\r\n+LCTSN:\"RK41E3100012345\"\r\n\r\nOK\r\n", "RK41E3100012345"},
      {"\r\n+LCTSN: \"RK41E3100012345\"\r\n", "RK41E3100012345"},
      {"\r\n+LCTSN:  RK41A31\r\n\r\nOK\r\n", "RK41A31"},  // unquoted: up to the line end
      {"\r\n+LCTSN: \"\"\r\n\r\nOK\r\n", ""},
      {"\r\n+LCTSN: \r\n\r\nOK\r\n", ""},
      {"\r\nERROR\r\n", ""},
  };
  for (const Case& c : cases) {
    char sn[33];
    std::memset(sn, 'x', sizeof sn);
    EXPECT_EQ(sn_from_answer(c.answer, sn, sizeof sn), static_cast<int>(std::strlen(c.sn)))
        << c.answer;
    EXPECT_STREQ(sn, c.sn) << c.answer;
  }
  char small[6];
  EXPECT_EQ(sn_from_answer("+LCTSN:\"RK41E3100012345\"", small, sizeof small), 5);
  EXPECT_STREQ(small, "RK41E");
}

// A modem that sends its echo and the whole answer in one read: the exchange
// ends with that read. The stand-in then sends a late unsolicited line just
// inside the 2 s the exchange waits after an echo (unless the exchange has
// already ended); it must not be part of the answer.
TEST_F(ExecAt, EchoAndAnswerInOneReadEndTheExchange) {
  testsupport::PtyPair pty;
  pty.link_as(sandbox, "/dev/smd7");
  std::atomic<bool> done{false};
  std::thread modem([&] {
    std::string cmd;
    while (!done && cmd.find('\n') == std::string::npos) cmd += pty.read_for(50);
    std::string reply = "AT+CSQ\r" + at_ok("+CSQ: 23,99");
    pty.write(reply.data(), reply.size());
    for (int i = 0; i < 180 && !done; ++i) ::usleep(10000);
    if (done) return;
    const std::string late = "\r\n+LATE: 1\r\n";
    pty.write(late.data(), late.size());
  });
  char resp[128];
  exec_at("AT+CSQ\r\n", resp, sizeof resp);
  done = true;
  modem.join();
  std::string got(resp);
  EXPECT_NE(got.find("+CSQ: 23,99"), std::string::npos) << got;
  EXPECT_EQ(got.find("+LATE"), std::string::npos) << got;
}

TEST_F(ExecAt, IdentityFileWithoutModem) {
  // No modem at all: every field is empty, the separators are still written.
  EXPECT_EQ(load_sn_info(), 1);
  EXPECT_EQ(sandbox.read("/iot/conf/sn_list.txt"), ";;;;");
  char buf[32];
  EXPECT_EQ(get_imei(buf), 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(get_iccid(buf), 0);
  int mcc = -1, mnc = -1, cell = -1, lac = -1, rsrp = -1;
  EXPECT_EQ(get_lte_cellinfo(&mcc, &mnc, &cell, &lac, &rsrp), 0);
  EXPECT_EQ(std::vector<int>({mcc, mnc, cell, lac, rsrp}), std::vector<int>(5, -1));  // unknown
  EXPECT_EQ(get_lte_data_status(), 0);
  uint8_t csq = 0;
  get_lte_csq(&csq);
  EXPECT_EQ(csq, 99);  // never read: unknown
}

namespace {
// A modem whose ICCID file and IMEI the test sets.
struct IdentityModem {
  std::mutex mu;
  std::string iccid_hex = "98680321045710214365";
  std::string imei = "861234567890123";
  Value handle(const Value& r) {
    std::lock_guard<std::mutex> g(mu);
    std::string op = r.get_str("op");
    if (op == "client_init") {
      Value a = Value::object();
      a.set("client", 1);
      return a;
    }
    Value f = Value::object();
    if (r.get_num("msg") == 0x25 && r.get_str("svc") == "dms") {
      f.set("imei", imei);
      f.set("esn", "1");
      f.set("meid", "");  // asked again on every call
    } else {
      Value rr = Value::object();
      rr.set("content", iccid_hex);
      f.set("read_result", rr);
    }
    return qmi_ok(f);
  }
  void set(const std::string& iccid, const std::string& im) {
    std::lock_guard<std::mutex> g(mu);
    iccid_hex = iccid;
    imei = im;
  }
};
}  // namespace

class LteGetters : public testsupport::SandboxTest {};

TEST_F(LteGetters, IccidAndImeiAcceptanceBounds) {
  IdentityModem im;
  FakeModem modem(sandbox, [&](const Value& r) { return im.handle(r); });
  struct Case {
    int iccid_bytes;  // decoded to twice as many digits
    int want_len;     // 0: rejected
  } cases[] = {{10, 20}, {5, 0}, {6, 12}, {14, 28}, {15, 0}, {16, 0}};
  for (const Case& c : cases) {
    std::string hex;
    for (int i = 0; i < c.iccid_bytes; ++i) hex += "21";
    im.set(hex, "861234567890123");
    char out[32];
    EXPECT_EQ(get_iccid(out), c.want_len) << c.iccid_bytes;
    EXPECT_EQ(std::strlen(out), static_cast<size_t>(c.want_len));
  }
  char imei[20];
  EXPECT_EQ(get_imei(imei), 15);
  EXPECT_STREQ(imei, "861234567890123");
  im.set("98680321045710214365", "861234567890123");
  uint8_t packed[10];
  EXPECT_EQ(get_lte_iccid(packed), 1);
  EXPECT_EQ(Bytes(packed, packed + 10),
            (Bytes{0x89, 0x86, 0x30, 0x12, 0x40, 0x75, 0x01, 0x12, 0x34, 0x56}));
  im.set("21", "861234567890123");  // a rejected ICCID: all zeros
  std::memset(packed, 0xEE, sizeof packed);
  EXPECT_EQ(get_lte_iccid(packed), 0);
  EXPECT_EQ(Bytes(packed, packed + 10), Bytes(10, 0));
  im.set("21", "8612345678");  // 10 characters: not an IMEI
  EXPECT_EQ(get_imei(imei), 0);
  EXPECT_EQ(imei[0], 0);
  im.set("21", "8612345678901234567890123");  // longer than the 20-byte buffer holds
  EXPECT_EQ(get_imei(imei), 19);
  EXPECT_EQ(std::strlen(imei), 19u);
}

// The serving cell only when the modem reports one: a modem that is not
// registered on an LTE cell answers without the cell block, and the caller's
// "unknown" values stay as they were.
TEST_F(LteGetters, CellInfoOnlyFromAServingCell) {
  std::atomic<bool> on_cell{false};
  FakeModem modem(sandbox, [&](const Value& r) {
    if (r.get_str("op") == "client_init") {
      Value a = Value::object();
      a.set("client", 1);
      return a;
    }
    Value f = Value::object();
    if (r.get_num("msg") == 0x43 && on_cell.load()) {
      Value lte = Value::object();
      lte.set("plmn", "64F011");  // MCC 460, MNC 11
      lte.set("tac", 0x2A1B);
      lte.set("serving_cell_id", 301);
      lte.set("cells", Value::array());
      f.set("lte_intra", lte);
    }
    f.set("lte_rsrp", -95);
    return qmi_ok(f);
  });
  int mcc = -1, mnc = -1, cell = -1, lac = -1, rsrp = -1;
  EXPECT_EQ(get_lte_cellinfo(&mcc, &mnc, &cell, &lac, &rsrp), 0);
  EXPECT_EQ(std::vector<int>({mcc, mnc, cell, lac, rsrp}), std::vector<int>(5, -1));
  on_cell = true;
  EXPECT_EQ(get_lte_cellinfo(&mcc, &mnc, &cell, &lac, &rsrp), 1);
  EXPECT_EQ(std::vector<int>({mcc, mnc, cell, lac, rsrp}),
            std::vector<int>({460, 11, 301, 0x2A1B, -95}));
}
