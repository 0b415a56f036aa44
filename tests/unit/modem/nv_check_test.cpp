// NV and EFS provisioning checks against an AT responder that keeps NV items,
// EFS files and the PDP context list (the waits are skipped).
#include "modem/nv_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "modem_fakes.h"

using namespace modemtest;

namespace {

void no_wait(unsigned) {}

// The modem's provisioning state behind the AT port.
struct NvModem {
  std::mutex mu;
  std::map<std::string, std::string> nv{{"850", "0001"}, {"5596", "0000"}};
  std::map<std::string, std::string> efs{{"/nv/item_files/modem/mmode/ue_usage_setting", "01"},
                                         {"/nv/item_files/ims/IMS_enable", "00"}};
  std::vector<int> contexts{1};
  int nvburs = 0;
  bool stuck = false;  // writes are acknowledged but change nothing
  std::vector<std::string> writes;

  // Thread-safe views for the test body (the responder thread writes).
  std::vector<std::string> get_writes() {
    std::lock_guard<std::mutex> g(mu);
    return writes;
  }
  void clear_writes() {
    std::lock_guard<std::mutex> g(mu);
    writes.clear();
  }
  std::string nv_of(const std::string& k) {
    std::lock_guard<std::mutex> g(mu);
    return nv[k];
  }
  std::string efs_of(const std::string& k) {
    std::lock_guard<std::mutex> g(mu);
    return efs[k];
  }
  void set_contexts(std::vector<int> c) {
    std::lock_guard<std::mutex> g(mu);
    contexts = std::move(c);
  }

  std::string answer(const std::string& cmd) {
    std::lock_guard<std::mutex> g(mu);
    char a[160] = {0}, b[64] = {0};
    int n = 0;
    char tail = 0;
    const char* c = cmd.c_str();
    if (std::sscanf(c, "at+nvrw=1,%63[0-9],\"%63[0-9A-F]\"%c", a, b, &tail) >= 2) {
      writes.push_back(std::string("nv ") + a + "=" + b);
      if (!stuck) nv[a] = b;
      return at_ok("");
    }
    if (std::sscanf(c, "at+nvrw=0,%63[0-9]%c", a, &tail) == 1)
      return at_ok("+NVRW:\"" + nv[a] + "\"");
    if (std::sscanf(c, "at+efsrw=1,0,\"%159[^\"]\",\"%63[0-9A-F]\"", a, b) == 2) {
      writes.push_back(std::string("efs ") + a + "=" + b);
      if (!stuck) efs[a] = b;
      return at_ok("");
    }
    if (std::sscanf(c, "at+efsrw=0,0,\"%159[^\"]\"", a) == 1) return at_ok("+EFSRW:" + efs[a]);
    if (std::sscanf(c, "at+cgdcont=%d", &n) == 1) {
      writes.push_back("cgdcont delete " + std::to_string(n));
      return at_ok("");
    }
    if (cmd == "at+nvburs=2") return at_ok("nvburs: " + std::to_string(nvburs));
    if (cmd == "at+nvburs=0") {
      writes.push_back("nvburs=0");
      nvburs = 0;
      return at_ok("");
    }
    if (cmd == "at+cgdcont?") {
      std::string body;
      for (int c : contexts) body += "+CGDCONT: " + std::to_string(c) + ",\"IP\",\"ctnet\"\r\n";
      return at_ok(body);
    }
    return "\r\nERROR\r\n";
  }
};

class NvCheck : public testsupport::SandboxTest {
 protected:
  NvCheck() { nv_set_sleep_hook(no_wait); }
  ~NvCheck() override { nv_set_sleep_hook(nullptr); }
  NvModem modem;
};

}  // namespace

TEST_F(NvCheck, GoodValuesNeedNoWrite) {
  AtResponder at(sandbox, [this](const std::string& c) { return modem.answer(c); });
  EXPECT_EQ(check_ps(), 2);
  EXPECT_EQ(check_data_qos(), 2);
  EXPECT_EQ(disable_ims(), 2);
  EXPECT_EQ(check_gps_ldm(), 2);
  EXPECT_EQ(check_nvburs(), 2);
  EXPECT_EQ(check_cgdcont(), 2);
  EXPECT_TRUE(modem.get_writes().empty());
}

TEST_F(NvCheck, WrongValuesAreWrittenAndVerified) {
  modem.nv["850"] = "0002";
  modem.efs["/nv/item_files/ims/IMS_enable"] = "01";
  modem.nv["5596"] = "0003";
  modem.nvburs = 1;
  AtResponder at(sandbox, [this](const std::string& c) { return modem.answer(c); });
  EXPECT_EQ(check_ps(), 1);
  EXPECT_EQ(modem.nv_of("850"), "0001");
  EXPECT_EQ(disable_ims(), 1);
  EXPECT_EQ(modem.efs_of("/nv/item_files/ims/IMS_enable"), "00");
  EXPECT_EQ(check_gps_ldm(), 2);  // 2 also after its write
  EXPECT_EQ(modem.nv_of("5596"), "0000");
  EXPECT_EQ(check_nvburs(), 1);
  std::vector<std::string> expect = {"nv 850=0001", "efs /nv/item_files/ims/IMS_enable=00",
                                     "nv 5596=0000", "nvburs=0"};
  EXPECT_EQ(modem.get_writes(), expect);
}

TEST_F(NvCheck, AStuckItemIsTriedThreeTimes) {
  modem.nv["850"] = "0002";
  modem.stuck = true;
  AtResponder at(sandbox, [this](const std::string& c) { return modem.answer(c); });
  EXPECT_EQ(check_ps(), 1);
  EXPECT_EQ(modem.get_writes().size(), 3u);
}

// A modem that echoes every command, as the real one does, and refuses every
// read: the echo in front of the answer is not part of it, and a refusal is
// not a wrong value, so nothing is written.
TEST_F(NvCheck, RefusedReadsBehindTheEchoWriteNothing) {
  for (const char* refusal : {"\r\nERROR\r\n", "\r\n+CME ERROR: 4\r\n"}) {
    SCOPED_TRACE(refusal);
    std::string answer = refusal;
    AtResponder at(sandbox, [&](const std::string&) { return answer; });
    EXPECT_EQ(check_ps(), 0);
    EXPECT_EQ(check_gps_ldm(), 0);
    EXPECT_EQ(check_data_qos(), 0);
    EXPECT_EQ(disable_ims(), 0);
    EXPECT_EQ(check_nvburs(), 0);
    EXPECT_EQ(enable_ps(), 0);
    EXPECT_EQ(check_nv_common("850", "0001"), 0);
    EXPECT_EQ(check_efs_common("/nv/item_files/ims/IMS_enable", "00"), 0);
    for (const std::string& c : at.commands()) {
      EXPECT_EQ(c.find("=1,"), std::string::npos) << c;  // no NV or EFS write
      EXPECT_NE(c, "at+nvburs=0");
    }
  }
}

// An answer too short to hold an NV value (a bare OK) counts as unreadable
// once the echo in front of it is not counted.
TEST_F(NvCheck, ShortAnswerBehindTheEchoIsUnreadable) {
  AtResponder at(sandbox, [](const std::string&) { return std::string("\r\nOK\r\n"); });
  EXPECT_EQ(check_ps(), 0);  // 6 characters: shorter than 16
  EXPECT_EQ(check_gps_ldm(), 0);
  std::vector<std::string> reads = {"at+nvrw=0,850", "at+nvrw=0,5596"};
  EXPECT_EQ(at.commands(), reads);  // nothing was written
}

TEST_F(NvCheck, ContextListedTwiceDeletesTheNextOne) {
  modem.contexts = {1, 1, 2};
  AtResponder at(sandbox, [this](const std::string& c) { return modem.answer(c); });
  EXPECT_EQ(check_cgdcont(), 1);
  std::vector<std::string> expect = {"cgdcont delete 2"};
  EXPECT_EQ(modem.get_writes(), expect);
  modem.clear_writes();
  modem.set_contexts({1, 2, 3});
  EXPECT_EQ(check_cgdcont(), 2);
  EXPECT_TRUE(modem.get_writes().empty());
}

TEST_F(NvCheck, GenericChecksAndTheirArguments) {
  modem.nv["1877"] = "0000";
  AtResponder at(sandbox, [this](const std::string& c) { return modem.answer(c); });
  EXPECT_EQ(check_nv_common("1877", "0001"), 1);
  EXPECT_EQ(modem.nv_of("1877"), "0001");
  EXPECT_EQ(check_efs_common("/nv/item_files/ims/IMS_enable", "00"), 1);
  EXPECT_EQ(modem.get_writes().size(), 1u);  // the EFS file already held "00"
  // Texts that would change the command are refused before any exchange.
  size_t before = at.commands().size();
  EXPECT_EQ(check_nv_common("850,\"0002\"\r\nat+reset", "0001"), 0);
  EXPECT_EQ(check_efs_common("/x\",\"00", "00"), 0);
  EXPECT_EQ(at.commands().size(), before);
}
