// Makes sure the modem's NV items and EFS files hold the values this product
// needs (packet-switched only, data-centric usage, IMS off, no NV burst, a
// clean PDP context list, the GPS item), rewriting and verifying them, and
// reboots when a change only takes effect after a restart.
#include "modem/nv_check.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "core/sysutil.h"
#include "core/thread_kit.h"
#include "modem/lte_manager.h"

namespace {

constexpr int kBuf = 512;
constexpr int kCgdcontBuf = 688;

std::atomic<void (*)(unsigned)> sleep_hook{nullptr};

void wait_s(unsigned s) {
  auto h = sleep_hook.load();
  if (h)
    h(s);
  else
    sleep(s);
}

// An exchange counts as failed below 2.
bool read_at(const char* cmd, char* buf, int size) { return exec_at(cmd, buf, size) >= 2; }

// The modem's answer to CMD in BUF, as exec_at left it (the echo of the
// command line first, when the modem echoes), copied to OUT without the echo.
// Returns the answer's length, which the short-answer guards test; a refusal
// (ERROR, +CME ERROR) holds no value and counts as 0.
size_t answer_of(const char* cmd, const char* buf, char* out, size_t cap) {
  const char* p = buf;
  size_t echo = std::strcspn(cmd, "\r\n");
  if (echo > 0 && std::strncmp(p, cmd, echo) == 0) {
    p += echo;
    // the echoed line end: CR, or CR LF when the answer's own CR LF follows
    if (*p == '\r') ++p;
    if (p[0] == '\n' && p[1] == '\r') ++p;
  }
  size_t n = std::strlen(p);
  if (n >= cap) n = cap - 1;
  std::memcpy(out, p, n);
  out[n] = 0;
  return std::strstr(out, "ERROR") ? 0 : n;
}

// ANS as one log line: without the line ends around it, inner ones as blanks.
std::string shown(const char* ans) {
  std::string t;
  for (const char* p = ans; *p; ++p) {
    bool end = *p == '\r' || *p == '\n';
    if (!end)
      t += *p;
    else if (!t.empty() && t.back() != ' ')
      t += ' ';
  }
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// One read of a setting: false when the exchange failed (logged with NAME);
// otherwise ANS holds the answer alone (see answer_of) and *LEN its length.
bool read_setting(const char* name, const char* cmd, char* ans, size_t cap, size_t* len) {
  char buf[kBuf];
  if (!read_at(cmd, buf, sizeof buf)) {
    dmsg("%d/%s failed\n", __LINE__, name);
    return false;
  }
  *len = answer_of(cmd, buf, ans, cap);
  return true;
}

struct Setting {
  const char* name;  // the check's name in the traces
  const char* read_cmd;
  const char* good;  // text of a good answer
  const char* write_cmd;
  size_t min_len;       // shorter answers count as unreadable
  size_t min_len_back;  // the same for the read-back
  const char* ok1;      // first read already good
  const char* ok2;      // good after a write
  const char* reset;    // read-back still wrong (with the try number)
  int after_write;      // result after a write
  bool wait_first;      // wait 1 s before the first read
};

int single_check(const Setting& s) {
  if (s.wait_first) wait_s(1);
  char ans[kBuf];
  size_t len = 0;
  if (!read_setting(s.name, s.read_cmd, ans, sizeof ans, &len)) return 0;
  if (len < s.min_len) {
    dmsg("%d/%s[%s]\n", __LINE__, s.name, shown(ans).c_str());
    return 0;
  }
  if (std::strstr(ans, s.good)) {
    dmsg(s.ok1, __LINE__, s.name);
    return 2;
  }
  dmsg("set NV %s [%s]\n", s.name, shown(ans).c_str());
  for (int i = 0; i < 3; ++i) {
    char wbuf[kBuf];
    exec_at(s.write_cmd, wbuf, sizeof wbuf);
    wait_s(3);
    if (!read_setting(s.name, s.read_cmd, ans, sizeof ans, &len)) {
      wait_s(2);
      continue;
    }
    if (len < s.min_len_back) {
      dmsg("%d/%s[%s]\n", __LINE__, s.name, shown(ans).c_str());
      wait_s(2);
      continue;
    }
    if (std::strstr(ans, s.good)) {
      dmsg(s.ok2, __LINE__, s.name);
      break;
    }
    dmsg(s.reset, __LINE__, s.name, i);
  }
  dmsg("set NV %s \n", s.name);
  return s.after_write;
}

#define UE_USAGE "/nv/item_files/modem/mmode/ue_usage_setting"
#define IMS_ENABLE "/nv/item_files/ims/IMS_enable"

const Setting kGpsLdm = {"check_gps_ldm",
                         "at+nvrw=0,5596\r\n",
                         "VRW:\"0000",
                         "at+nvrw=1,5596,\"0000\"\r\n",
                         16,
                         16,
                         "%d/%s gps ldm ok .\n",
                         "%d/%s  gps ldm ok .\n",
                         "%d/%s reset gps ldm %d .\n",
                         2,
                         true};
const Setting kPs = {
    "check_ps", "at+nvrw=0,850\r\n",   "VRW:\"0001",          "at+nvrw=1,850,\"0001\"\r\n", 16,
    16,         "%d/%s PSOnly ok .\n", "%d/%s PSOnly ok .\n", "%d/%s reset PSOnly %d .\n",  1,
    false};
const Setting kDataQos = {"check_data_qos",
                          "at+efsrw=0,0,\"" UE_USAGE "\"\r\n",
                          "EFSRW:01",
                          "at+efsrw=1,0,\"" UE_USAGE "\",\"01\"\r\n",
                          6,
                          6,
                          "%d/%s DataQos ok .\n",
                          "%d/%s DataQos ok .\n",
                          "%d/%s reset DataQos %d .\n",
                          1,
                          false};
const Setting kIms = {"disable_ims",
                      "at+efsrw=0,0,\"" IMS_ENABLE "\"\r\n",
                      "EFSRW:00",
                      "at+efsrw=1,0,\"" IMS_ENABLE "\",\"00\"\r\n",
                      6,
                      6,
                      "%d/%s IMS_Enable ok .\n",
                      "%d/%s IMS_enable ok .\n",
                      "%d/%s reset IMS_enable %d .\n",
                      1,
                      false};
const Setting kEnablePs = {
    "enable_ps", "at+nvrw=0,850\r\n",   "VRW:\"0002",          "at+nvrw=1,850,\"0002\"\r\n", 16,
    6,           "%d/%s PSOnly ok .\n", "%d/%s PSOnly ok .\n", "%d/%s reset PSOnly %d .\n",  1,
    false};
const Setting kEnableIms = {"enable_ims",
                            "at+efsrw=0,0,\"" IMS_ENABLE "\"\r\n",
                            "EFSRW:01",
                            "at+efsrw=1,0,\"" IMS_ENABLE "\",\"01\"\r\n",
                            6,
                            6,
                            "%d/%s IMS_Enable ok .\n",
                            "%d/%s IMS_enable ok .\n",
                            "%d/%s reset IMS_enable %d .\n",
                            1,
                            false};
const Setting kEnableDataQos = {"enable_data_qos",
                                "at+efsrw=0,0,\"" UE_USAGE "\"\r\n",
                                "EFSRW:00",
                                "at+efsrw=1,0,\"" UE_USAGE "\",\"00\"\r\n",
                                6,
                                6,
                                "%d/%s DataQos ok .\n",
                                "%d/%s DataQos ok .\n",
                                "%d/%s reset DataQos %d .\n",
                                1,
                                false};

// Generic rounds of algorithm "check, write, read back" for NV items and EFS files.
int common_check(const char* name, const std::string& read_cmd, const std::string& write_cmd,
                 const std::string& good_first, const std::string& good_back) {
  for (int round = 0; round < 3; ++round) {
    wait_s(1);
    char ans[kBuf];
    size_t len = 0;
    if (!read_setting(name, read_cmd.c_str(), ans, sizeof ans, &len)) continue;
    if (len <= 2) {
      dmsg("%d/%s[%s]\n", __LINE__, name, shown(ans).c_str());
      continue;
    }
    if (std::strstr(ans, good_first.c_str())) {
      dmsg("%d/%s  ok .\n", __LINE__, name);
      return 1;
    }
    char wbuf[kBuf];
    exec_at(write_cmd.c_str(), wbuf, sizeof wbuf);
    wait_s(3);
    if (!read_setting(name, read_cmd.c_str(), ans, sizeof ans, &len)) {
      wait_s(2);
      continue;
    }
    if (len <= 2) {
      dmsg("%d/%s[%s]\n", __LINE__, name, shown(ans).c_str());
      wait_s(2);
      continue;
    }
    if (std::strstr(ans, good_back.c_str())) {
      dmsg("%d/%s  ok .\n", __LINE__, name);
      return 1;
    }
  }
  dmsg("set NV %s failed.\n", name);
  return 0;
}

// Accepts only texts that cannot change what the AT command says.
bool plain_arg(const char* s, size_t max) {
  if (!s || !*s || std::strlen(s) > max) return false;
  for (const char* p = s; *p; ++p)
    if (*p == '"' || *p == '\r' || *p == '\n' || *p == ',' || static_cast<unsigned char>(*p) < 0x20)
      return false;
  return true;
}

// A setting the modem never answered with a value: left as it is (neither
// good nor changed), said once in the log.
void unreadable(const char* name, int tries) {
  mlog(LOG_ERROR, "%s: no readable answer from the modem in %d tries, left as it is\n", name,
       tries);
}

}  // namespace

void nv_set_sleep_hook(void (*sleep_s)(unsigned)) { sleep_hook.store(sleep_s); }

int check_nvburs() {
  char ans[kBuf];
  size_t len = 0;
  if (!read_setting(__func__, "at+nvburs=2\r\n", ans, sizeof ans, &len)) return 0;
  if (len <= 5) {
    dmsg("%d/%s[%s]\n", __LINE__, __func__, shown(ans).c_str());
    return 0;
  }
  if (std::strstr(ans, "nvburs: 0")) {
    dmsg("%d/%s NV burse ok .\n", __LINE__, __func__);
    return 2;
  }
  dmsg("%s need NV nvburs.\n", __func__);
  char wbuf[kBuf];
  exec_at("at+nvburs=0\r\n", wbuf, sizeof wbuf);
  wait_s(3);
  dmsg("set NV nvburs=0 %s \n", wbuf);
  return 1;
}

int check_cgdcont() {
  char buf[kCgdcontBuf];
  if (!read_at("at+cgdcont?\r\n", buf, sizeof buf)) {
    dmsg("%d/%s failed\n", __LINE__, __func__);
    return 0;
  }
  const char* rest = buf;
  for (int id = 1; id <= 8; ++id) {
    char key[24];
    std::snprintf(key, sizeof key, "+CGDCONT: %d,", id);
    const char* first = std::strstr(rest, key);
    if (!first) break;
    const char* after = first + std::strlen(key);
    if (std::strstr(after, key)) {
      char cmd[32];
      std::snprintf(cmd, sizeof cmd, "at+cgdcont=%d\r\n", id + 1);
      char wbuf[kBuf];
      exec_at(cmd, wbuf, sizeof wbuf);
      dmsg("%s ----check failed,call [%s]--- \r\n", __func__, cmd);
      wait_s(4);
      return 1;
    }
    rest = after;
  }
  dmsg("%d/%s check list success\n", __LINE__, __func__);
  return 2;
}

int check_gps_ldm() { return single_check(kGpsLdm); }
int check_ps() { return single_check(kPs); }
int check_data_qos() { return single_check(kDataQos); }
int disable_ims() { return single_check(kIms); }
IOT_API int enable_ps() { return single_check(kEnablePs); }
IOT_API int enable_ims() { return single_check(kEnableIms); }
IOT_API int enable_data_qos() { return single_check(kEnableDataQos); }

IOT_API int check_nv_common(const char* item, const char* value) {
  if (!plain_arg(item, 16) || !plain_arg(value, 64)) {
    dmsg("%d/%s refused argument\n", __LINE__, __func__);
    return 0;
  }
  char rd[64], wr[128], good[80];
  std::snprintf(rd, sizeof rd, "at+nvrw=0,%s\r\n", item);
  std::snprintf(wr, sizeof wr, "at+nvrw=1,%s,\"%s\"\r\n", item, value);
  std::snprintf(good, sizeof good, "VRW:\"%s", value);
  return common_check(__func__, rd, wr, good, good);
}

IOT_API int check_efs_common(const char* path, const char* value) {
  if (!plain_arg(path, 128) || !plain_arg(value, 64)) {
    dmsg("%d/%s refused argument\n", __LINE__, __func__);
    return 0;
  }
  char rd[160], wr[256], good1[80], good2[80];
  std::snprintf(rd, sizeof rd, "at+efsrw=0,0,\"%s\"\r\n", path);
  std::snprintf(wr, sizeof wr, "at+efsrw=1,0,\"%s\",\"%s\"\r\n", path, value);
  std::snprintf(good1, sizeof good1, "FSRW:%s", value);
  std::snprintf(good2, sizeof good2, "SRW:%s", value);
  return common_check(__func__, rd, wr, good1, good2);
}

void* nv_check_loop(void*) {
  wait_s(5);
  for (int i = 0; i < 4; ++i) {
    if (i) wait_s(1);
    if (check_nvburs() == 2) {
      dmsg(" re check_nvburs ok.");
      break;
    }
  }
  for (int i = 0; i < 4; ++i) {
    if (i) wait_s(1);
    int r = check_cgdcont();
    if (r == 2) {
      dmsg(" re check_cgdcont ok.");
      break;
    }
    if (r == 1) {
      dmsg("%d/%s modify NV cgdcont rebooted.\n", __LINE__, __func__);
      mlog(LOG_ERROR, "%d/%s modify NV cgdcont rebooted.\n", __LINE__, __func__);
      reboot_system();
      return nullptr;
    }
  }
  if (check_gps_ldm() == 0) unreadable("check_gps_ldm", 1);
  if (get_enable_check_nv() != 1) {
    dmsg("check NV Flag zero, don't need check NV.");
    return nullptr;
  }
  struct Step {
    int (*check)();
    const char* name;
    const char* ok;
  };
  static const Step steps[] = {{check_ps, "check_ps", " re check_ps ok."},
                               {check_data_qos, "check_data_qos", " re check_data_qos ok."},
                               {disable_ims, "disable_ims", " re check_ims ok."}};
  bool need_reboot = false;
  for (const Step& s : steps) {
    bool read = false;
    for (int i = 0; i < 4; ++i) {
      int r = s.check();
      if (r == 2) {
        dmsg("%s", s.ok);
        read = true;
        break;
      }
      if (r == 1) need_reboot = read = true;
      wait_s(1);
    }
    if (!read) unreadable(s.name, 4);
  }
  if (need_reboot) {
    dmsg("set NV reboot system.");
    mlog(LOG_ERROR, "set NV reboot system.\n");
    reboot_system();
  } else {
    dmsg("check  NV success, don't need reboot system.");
  }
  return nullptr;
}

unsigned long check_default_nv() { return tk::Thread_start(nv_check_loop, nullptr); }
