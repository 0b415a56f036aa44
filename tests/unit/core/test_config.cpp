// Settings store: INI syntax, the write algorithm, accessors with defaults and
// clamps, broker readers, refusal of injected lines, atomic rewrite, side files.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/broker_settings.h"
#include "core/config.h"
#include "support/sandbox.h"

namespace {

class ConfigTest : public testsupport::SandboxTest {
 protected:
  // The test-mode flag lives in memory only: a case that sets it puts it back.
  void TearDown() override { set_TestMode(0); }
  void load(const std::string& content) {
    sandbox.write(kIniPath, content);
    ASSERT_EQ(iniFileLoad(kIniPath), 1);
  }
  std::string file() const { return sandbox.read(kIniPath); }
  std::string get(const char* key, int* rc = nullptr, const char* section = kIniSection) {
    char buf[64];
    int r = iniGetString(section, key, buf, sizeof buf, "dflt");
    if (rc) *rc = r;
    return buf;
  }
  std::vector<std::string> conf_dir() const { return sandbox.list("/iot/conf"); }
};

// With its two brackets this makes a 66-character section line, over the 63 characters the reader
// accepts, so the header is skipped and the section before it stays open.
const std::string k64(64, 'x');

// ---------------------------------------------------------------------------
// Reading

struct ReadCase {
  const char* name;
  std::string content;
  const char* section;
  const char* key;
  // 1 when a non-empty value was found, 0 when the default was handed out instead.
  int rc;
  std::string value;
};

// A ; or # starts a comment only outside quotes, and quotes are stripped only when the same kind
// stands at both ends. For K = "a;b" ; c the first semicolon is protected, the second cuts the
// line, and stripping leaves a;b. In K="a;b the quote never closes, so nothing is cut and nothing
// is stripped.
TEST_F(ConfigTest, ReadSyntax) {
  // The length limit counts the line without its comment and the blanks before it: "K=" plus 61
  // characters is 63 and is read, "K=" plus 62 is 64 and is ignored. The search ends at the first
  // line with the key, even an empty one, and does not go on to a second section of the same name.
  const ReadCase cases[] = {
      {"trailing comment", "[IotCfg]\nReportingInterval = 600 ; comment\n", "IotCfg",
       "ReportingInterval", 1, "600"},
      {"case-insensitive names", "[iotcfg]\nreportinginterval=600\n", "IotCfg", "ReportingInterval",
       1, "600"},
      {"hash comment", "[IotCfg]\nK=5 # five\n", "IotCfg", "K", 1, "5"},
      {"double quotes keep ;", "[IotCfg]\nK = \"a;b\" ; c\n", "IotCfg", "K", 1, "a;b"},
      {"single quotes keep # and \"", "[IotCfg]\nK='x#\"y'\n", "IotCfg", "K", 1, "x#\"y"},
      {"unmatched quotes stay", "[IotCfg]\nK=\"abc'\n", "IotCfg", "K", 1, "\"abc'"},
      {"open quote hides comment", "[IotCfg]\nK=\"a;b\n", "IotCfg", "K", 1, "\"a;b"},
      {"CRLF line ends", "[IotCfg]\r\nK=abc\r\n", "IotCfg", "K", 1, "abc"},
      {"last line without LF", "[IotCfg]\nK=7", "IotCfg", "K", 1, "7"},
      {"blanks inside brackets", "[ IotCfg ]\n  K  =  v w  \n", "IotCfg", "K", 1, "v w"},
      {"63 characters of content", "[IotCfg]\nK=" + std::string(61, 'v') + "   ; c\n", "IotCfg",
       "K", 1, std::string(61, 'v')},
      {"64 characters: line ignored", "[IotCfg]\nK=" + std::string(62, 'v') + "\n", "IotCfg", "K",
       0, "dflt"},
      {"long section line ignored", "[IotCfg]\n[" + k64 + "]\nK=1\n", "IotCfg", "K", 1, "1"},
      {"key before first section", "K=1\n[IotCfg]\n", "IotCfg", "K", 0, "dflt"},
      {"empty value stops the search", "[IotCfg]\nK=\nK=5\n", "IotCfg", "K", 0, "dflt"},
      {"first match wins", "[IotCfg]\nK=1\nK=2\n", "IotCfg", "K", 1, "1"},
      {"next section ends the search", "[IotCfg]\nA=1\n[Other]\nK=1\n", "IotCfg", "K", 0, "dflt"},
      {"second section of the same name", "[IotCfg]\nA=1\n[Other]\n[IotCfg]\nK=2\n", "IotCfg", "K",
       0, "dflt"},
      {"other section", "[IotCfg]\nK=1\n[Other]\nK=2\n", "other", "k", 1, "2"},
      {"first equals sign splits", "[IotCfg]\nK = a=b\n", "IotCfg", "K", 1, "a=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.content);
    int rc = -1;
    EXPECT_EQ(get(c.key, &rc, c.section), c.value);
    EXPECT_EQ(rc, c.rc);
  }
}

TEST_F(ConfigTest, GetStringCutsToCapacityThenStripsQuotes) {
  load("[IotCfg]\nK=\"abcdef\"\n");
  // Room for four characters and the terminator, so the raw text "abcdef" with its quotes arrives
  // as a quote and abc. The result is still 1: a cut value counts as found.
  char buf[5];
  EXPECT_EQ(iniGetString("IotCfg", "K", buf, sizeof buf, ""), 1);
  EXPECT_STREQ(buf, "\"abc");  // cut first: the closing quote is gone, nothing stripped
  // The default is cut in the same way as a stored value: "default" in three bytes becomes "de".
  char small[3];
  EXPECT_EQ(iniGetString("IotCfg", "missing", small, sizeof small, "default"), 0);
  EXPECT_STREQ(small, "de");
}

// The same text can give two numbers. iniGetInt follows the prefix, so 0x10 is 16 and 010 is 8;
// the typed getters read base 10, so 0x10 stops at the x and gives 0 while 010 gives 10.
TEST_F(ConfigTest, NumberBases) {
  load(
      "[IotCfg]\nReportingInterval=0x10\nTidyDataInterval=010\nGPSInterval=12abc\n"
      "D=2.5\nLteTimeout=\"900\"\n");
  EXPECT_EQ(iniGetInt("IotCfg", "ReportingInterval", -1), 16);
  EXPECT_EQ(get_mqtt_report_interval(), 0);  // typed getters read base 10
  EXPECT_EQ(iniGetInt("IotCfg", "TidyDataInterval", -1), 8);
  EXPECT_EQ(get_tidyData_report_interval(), 10);
  // Digits are taken up to the first other character, so 12abc counts as 12 and is not replaced by
  // the default.
  EXPECT_EQ(get_gps_interval(), 12);
  // The quotes around 900 are gone before the number is converted; otherwise the conversion would
  // stop at the quote.
  EXPECT_EQ(get_lte_reboot_timeout(), 900);
  EXPECT_EQ(iniGetInt("IotCfg", "missing", -7), -7);
  EXPECT_DOUBLE_EQ(iniGetDouble("IotCfg", "D", 0.0), 2.5);
  EXPECT_DOUBLE_EQ(iniGetDouble("IotCfg", "missing", 1.25), 1.25);
}

// ---------------------------------------------------------------------------
// Writing

struct WriteCase {
  const char* name;
  std::string before;
  const char* section;
  const char* key;
  const char* value;
  // The complete expected file, byte for byte, so that line ends, comments and untouched sections
  // are checked along with the changed line.
  std::string after;
};

// A line that has the key is rebuilt as key=value, dropping the blanks around the name and the
// equals sign but keeping the blanks before a comment, the comment and the line end. A new key
// goes behind the last key line of the first matching section, or right under the header if there
// is none. A missing section is appended after an empty line, and only there is the key written
// with blanks around the equals sign.
TEST_F(ConfigTest, WriteAlgorithm) {
  // 72 characters in all, beyond the 63 the reader accepts. The writer must skip the line too:
  // changing a line that the reader cannot see would leave the new value unreadable.
  const std::string long_k = "K=" + std::string(70, 'v');
  const WriteCase cases[] = {
      {"existing key keeps comment and CRLF", "[IotCfg]\r\n  K = 1   ; note\r\nB=2\r\n", "IotCfg",
       "K", "5", "[IotCfg]\r\nK=5   ; note\r\nB=2\r\n"},
      {"existing key, LF", "[IotCfg]\nK=1\n", "IotCfg", "K", "9", "[IotCfg]\nK=9\n"},
      {"existing empty value", "[IotCfg]\nK=\n", "IotCfg", "K", "3", "[IotCfg]\nK=3\n"},
      {"caller's spelling of the key", "[iotcfg]\nreportinginterval=1\n", "IotCfg",
       "ReportingInterval", "2", "[iotcfg]\nReportingInterval=2\n"},
      {"new key after the last key line", "[IotCfg]\nA=1\nB=2\n\n; tail\n[Other]\nC=3\n", "IotCfg",
       "N", "4", "[IotCfg]\nA=1\nB=2\nN=4\n\n; tail\n[Other]\nC=3\n"},
      {"new key in a section without keys", "[IotCfg]\n# c\n", "IotCfg", "N", "4",
       "[IotCfg]\nN=4\n# c\n"},
      {"missing section appended", "[Other]\nC=3\n", "IotCfg", "N", "4",
       "[Other]\nC=3\n\n[IotCfg]\nN = 4\n"},
      {"last key line without LF is not joined", "[IotCfg]\nA=1", "IotCfg", "N", "4",
       "[IotCfg]\nA=1\nN=4\n"},
      {"over-long line invisible: key added again", "[IotCfg]\n" + long_k + "\nA=1\n", "IotCfg",
       "K", "2", "[IotCfg]\n" + long_k + "\nA=1\nK=2\n"},
      {"only the first section of the name", "[IotCfg]\nA=1\n[X]\n[IotCfg]\nK=1\n", "IotCfg", "K",
       "2", "[IotCfg]\nA=1\nK=2\n[X]\n[IotCfg]\nK=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.before);
    EXPECT_EQ(iniSetString(c.section, c.key, c.value), 1);
    EXPECT_EQ(file(), c.after);
    // A right file is not enough: the getters answer from memory, so the write has to refresh the
    // loaded copy as well.
    EXPECT_EQ(get(c.key, nullptr, c.section), c.value);  // the copy was reloaded
  }
}

// The prefix written for each base is the one iniGetInt understands, so 8 in base 8 is stored as
// 010 and reads back as 8. The lines stand in call order because each new key goes behind the last
// one.
TEST_F(ConfigTest, SetIntFormats) {
  load("[IotCfg]\n");
  EXPECT_EQ(iniSetInt("IotCfg", "O", 8, 8), 1);
  EXPECT_EQ(iniSetInt("IotCfg", "H", 31, 16), 1);
  EXPECT_EQ(iniSetInt("IotCfg", "D", -5, 10), 1);
  EXPECT_EQ(file(), "[IotCfg]\nO=010\nH=0x1f\nD=-5\n");
  EXPECT_EQ(iniGetInt("IotCfg", "O", 0), 8);
  EXPECT_EQ(iniGetInt("IotCfg", "H", 0), 31);
}

// ---------------------------------------------------------------------------
// Accessors

TEST_F(ConfigTest, SetterClamps) {
  struct Case {
    const char* name;
    int (*set)(int);
    int in;
    // BleAuth appears under two setters: set_bt_auth reduces 7 to 1, while set_systerm_backup
    // stores 7 unchanged in the same key.
    const char* key;
    const char* stored;
  };
  const Case cases[] = {
      {"LteTimeout below 300", set_lte_reboot_timeout, 100, "LteTimeout", "300"},
      {"LteTimeout kept", set_lte_reboot_timeout, 301, "LteTimeout", "301"},
      {"BTAuthTimeout above 15", set_bt_auth_timeout, 20, "BTAuthTimeout", "5"},
      {"BTAuthTimeout below 2", set_bt_auth_timeout, 1, "BTAuthTimeout", "5"},
      {"BTAuthTimeout kept", set_bt_auth_timeout, 15, "BTAuthTimeout", "15"},
      {"BleAuth 7", set_bt_auth, 7, "BleAuth", "1"},
      {"BleAuth 0", set_bt_auth, 0, "BleAuth", "0"},
      {"system backup as given", set_systerm_backup, 7, "BleAuth", "7"},
      {"interval as given", set_mqtt_report_interval, -3, "ReportingInterval", "-3"},
      {"working mode", set_workingMode, 1, "WorkingMode", "1"},
  };
  // Loaded once, so the rows write into the same file and later ones overwrite earlier ones. Each
  // row therefore checks its key straight after its own set.
  load("[IotCfg]\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.set(c.in), 1);
    EXPECT_EQ(get(c.key), c.stored);
  }
}

// No file is placed in the sandbox, so start-up fails, the number getters fall back to their
// built-in defaults and the setters return 0.
TEST_F(ConfigTest, DefaultsAndFailuresWithoutFile) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(init_iotconfig(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" no_ini_file "), std::string::npos);
  EXPECT_NE(out.find("/init_iotconfig iniFileLoad failed.\n"), std::string::npos);

  struct Def {
    int (*get)();
    int value;
  };
  // get_bt_auth and get_systerm_backup read the same key but have different defaults, 1 and 10, so
  // an absent BleAuth looks different to their callers.
  const Def defaults[] = {
      {get_sensor_level, 1},
      {get_gps_interval, 10},
      {get_lowpower_threshold, 0},
      {get_backupbattery_interval, 200},
      {get_backupbattery_capacity, 0},
      {get_sleep_interval, 180},
      {get_enable_check_nv, 1},
      {get_bt_auth, 1},
      {get_bleauth, 1},
      {get_systerm_backup, 10},
      {get_lte_reboot_timeout, 10800},
      {get_bt_auth_timeout, 5},
      {get_workingMode, 10},
      {get_mqtt_report_interval, 3600},
      {get_tidyData_report_interval, 30},
      {get_battery_report_interval, 3600},
      {check_factory_booting, 1},
      {get_TestMode, 0},
  };
  for (size_t i = 0; i < sizeof defaults / sizeof defaults[0]; ++i)
    EXPECT_EQ(defaults[i].get(), defaults[i].value) << "default #" << i;
  char buf[64] = "x";
  // The text and broker readers have no default to offer; they report the missing value through a
  // result of 0.
  EXPECT_EQ(get_order_number(buf, sizeof buf), 0);
  MqttConf conf;
  EXPECT_EQ(get_mqttinfo(&conf), 0);

  EXPECT_EQ(set_workingMode(1), 0);
  EXPECT_EQ(set_enable_check_nv(), 0);
  EXPECT_EQ(iniSetString("IotCfg", "K", "v"), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(set_domain_name("h"), 0);
  EXPECT_EQ(set_user_name("u"), 0);
  EXPECT_EQ(set_order_number("o"), 0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("set_MqttHost_failed  \r"), std::string::npos);
  EXPECT_NE(out.find("set_MqttUserName_failed  \r"), std::string::npos);
  EXPECT_NE(out.find("set_OrderNumber_failed  \r"), std::string::npos);
  EXPECT_FALSE(sandbox.exists(kIniPath));  // never created
}

// The write depends on the file still being there. When it fails, the loaded copy must stay as it
// was: the getter answers 1, and not the 2 that never reached the disk.
TEST_F(ConfigTest, StoreNeverRecreatesARemovedFile) {
  load("[IotCfg]\nK=1\n");
  ::unlink(sandbox.path(kIniPath).c_str());
  EXPECT_EQ(iniSetString("IotCfg", "K", "2"), 0);
  EXPECT_FALSE(sandbox.exists(kIniPath));
  EXPECT_EQ(get("K"), "1");
}

TEST_F(ConfigTest, BleAuthReadersAndCheckNv) {
  sandbox.write(kIniPath, "[IotCfg]\nchecknv=0\n");
  // The full start-up call is used instead of load(), because the factory-boot answer checked next
  // is fixed during start-up.
  EXPECT_EQ(init_iotconfig(), 1);
  EXPECT_EQ(check_factory_booting(), 0);
  EXPECT_EQ(get_systerm_backup(), 10);
  EXPECT_EQ(get_bt_auth(), 1);
  // 3 is valid for one reader of BleAuth and out of range for the other: get_systerm_backup
  // returns it as stored, get_bt_auth returns its default 1. A stored 0 is in range for
  // get_bt_auth and comes back as 0.
  EXPECT_EQ(set_systerm_backup(3), 1);
  EXPECT_EQ(get_systerm_backup(), 3);
  EXPECT_EQ(get_bt_auth(), 1);  // out of 0..1
  EXPECT_EQ(set_systerm_backup(0), 1);
  EXPECT_EQ(get_bt_auth(), 0);

  EXPECT_EQ(get_enable_check_nv(), 0);
  // Returns 1 only when it changes the setting. The second call below returns 0 with nothing
  // having failed, so a caller cannot take 0 alone as an error.
  EXPECT_EQ(set_enable_check_nv(), 1);
  EXPECT_EQ(get_enable_check_nv(), 1);
  const std::string before = file();
  EXPECT_EQ(set_enable_check_nv(), 0);  // already 1: nothing written
  EXPECT_EQ(file(), before);
  EXPECT_EQ(check_factory_booting(), 0);  // taken at load time only

  set_TestMode(1);
  EXPECT_EQ(get_TestMode(), 1);
}

TEST_F(ConfigTest, TextSettings) {
  load("[IotCfg]\nOrderNumber=\"SO 12;3\"\n");
  char buf[64];
  EXPECT_EQ(get_order_number(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "SO 12;3");
  // Three characters fit, so the opening quote and SO remain. The cut comes before the quotes are
  // stripped, and with the closing quote lost the opening one stays in the result.
  char small[4];
  EXPECT_EQ(get_order_number(small, sizeof small), 1);
  EXPECT_STREQ(small, "\"SO");
  EXPECT_EQ(get_backup_bms_model(buf, sizeof buf), 0);
  EXPECT_EQ(set_backup_bms_model("BMS-7"), 1);
  EXPECT_EQ(get_backup_bms_model(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "BMS-7");
}

// ---------------------------------------------------------------------------
// Broker readers

const char* kBroker =
    "[IotCfg]\nMqttHost=broker.example\nMqttPort=70000\nMqttPing=60\n"
    "MqttUserName="
    "abcdefghijklmnopqrstuvwxyz0123456789"
    "\nMqttUserPass=s3cr3tPW\n"
    "MqttTestHost=test.example\nMqttTestPort=1884\n";

// kBroker holds values that do not fit the record. Port 70000 is reduced to 16 bits, 70000 - 65536
// = 4464, and the 36-character user name is cut to the 31 that fit beside the terminator.
TEST_F(ConfigTest, BrokerReaderFillsRecordAndNeverShowsPassword) {
  load(kBroker);
  MqttConf conf;
  testing::internal::CaptureStdout();
  ASSERT_EQ(get_mqttinfo(&conf), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_STREQ(conf.hostip, "broker.example");
  EXPECT_EQ(conf.port, 4464);  // 16-bit
  EXPECT_EQ(conf.keepalive, 60);
  EXPECT_STREQ(conf.user_name, "abcdefghijklmnopqrstuvwxyz01234");  // 31 characters
  EXPECT_STREQ(conf.user_pass, "s3cr3tPW");
  EXPECT_NE(out.find("mqtt_conf->hostip: broker.example\r\n"), std::string::npos);
  EXPECT_NE(out.find("\n mqtt_conf->port:4464\n"), std::string::npos);
  // The whole captured output is searched, so the password may not turn up in any message,
  // whatever its wording.
  EXPECT_EQ(out.find("s3cr3tPW"), std::string::npos);

  // Setting the password logs nothing of it either, on success or refusal.
  testing::internal::CaptureStdout();
  EXPECT_EQ(set_user_pass("n3wPW"), 1);
  EXPECT_EQ(set_user_pass("bad\nPW"), 0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("n3wPW"), std::string::npos);
  EXPECT_EQ(out.find("bad"), std::string::npos);
  // The refused second password must leave the accepted one in force, so the record is read again
  // after both calls.
  ASSERT_EQ(get_mqttinfo(&conf), 1);
  EXPECT_STREQ(conf.user_pass, "n3wPW");

  // The record still holds a keepalive of 60 and a password from the call before. Finding 0 and an
  // empty string here shows that the reader clears what it has no key for, so nothing of one
  // broker carries over to another.
  ASSERT_EQ(get_test_mqttinfo(&conf), 1);
  EXPECT_STREQ(conf.hostip, "test.example");
  EXPECT_EQ(conf.port, 1884);
  EXPECT_EQ(conf.keepalive, 0);
  EXPECT_STREQ(conf.user_pass, "");
  // The official broker has its own keys, absent from kBroker. Its reader fails until they are set
  // and does not fall back to the main or test broker.
  EXPECT_EQ(get_official_mqttinfo(&conf), 0);
  EXPECT_EQ(set_official_domain_name("prod.example"), 1);
  EXPECT_EQ(set_official_port_number(1883), 1);
  ASSERT_EQ(get_official_mqttinfo(&conf), 1);
  EXPECT_STREQ(conf.hostip, "prod.example");
  EXPECT_EQ(conf.port, 1883);
}

// TLS to the broker: off unless asked for; a value that is neither 0 nor 1
// keeps it on (never a silent plain login) and says so.
TEST_F(ConfigTest, BrokerTlsSettings) {
  struct Case {
    const char* lines;
    int tls;
    const char* ca_file;
    // Whether the warning must appear. It is compared both ways, so a warning for a valid, empty
    // or absent value fails as well.
    bool logged;
  };
  // An empty MqttTls counts as absent and leaves TLS off; only a non-empty value other than 0 or 1
  // turns it on with a warning. The CA path is reported even when TLS is off.
  const Case cases[] = {
      {"", 0, "", false},
      {"MqttTls=0\nMqttCaFile=/iot/conf/ca.pem\n", 0, "/iot/conf/ca.pem", false},
      {"MqttTls=\nMqttCaFile=\n", 0, "", false},
      {"MqttTls=1\n", 1, "", false},
      {"MqttTls=1\nMqttCaFile=/iot/conf/ca.pem\n", 1, "/iot/conf/ca.pem", false},
      {"MqttTls=yes\n", 1, "", true},
      {"MqttTls=2\n", 1, "", true},
  };
  for (const Case& c : cases) {
    load(std::string("[IotCfg]\nMqttHost=h\n") + c.lines);
    MqttTlsConf conf;
    testing::internal::CaptureStdout();
    ASSERT_EQ(get_mqtt_tls_conf(&conf), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(conf.tls, c.tls) << c.lines;
    EXPECT_STREQ(conf.ca_file, c.ca_file) << c.lines;
    EXPECT_EQ(out.find("is neither 0 nor 1: TLS stays on") != std::string::npos, c.logged)
        << c.lines << out;
  }
}

// The empty MqttPing counts as missing and ends the reading with a result of 0.
TEST_F(ConfigTest, BrokerReaderFailsAtFirstMissingKey) {
  load(
      "[IotCfg]\nMqttHost=h.example\nMqttPort=1883\nMqttPing=\nMqttUserName=u\n"
      "MqttUserPass=p\n");
  MqttConf conf;
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_mqttinfo(&conf), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("read_MqttPing_failed  "), std::string::npos);
  EXPECT_EQ(out.find("read_MqttUserName"), std::string::npos);
  // Fields read before the failure stay filled, so a record that looks usable proves nothing:
  // callers must go by the result.
  EXPECT_STREQ(conf.hostip, "h.example");
  EXPECT_EQ(conf.port, 1883);
}

// ---------------------------------------------------------------------------
// Injection and bounds

TEST_F(ConfigTest, RefusesLineBreaksAndUnreadableLines) {
  const std::string before = "[IotCfg]\nMqttHost=good.example\nOrderNumber=1\n";
  load(before);
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  // Each row would produce a line that reads as something else. A line break in a value, key or
  // section would start a line of its own, and a key MqttHost=evil would split at its first equals
  // sign and set MqttHost. The last row makes a line longer than the reader accepts, so the value
  // would be lost.
  const Case cases[] = {
      {"IotCfg", "OrderNumber", "x\nMqttHost=evil"},
      {"IotCfg", "OrderNumber", "x\rMqttHost=evil"},
      {"IotCfg", "Order\nMqttHost", "evil"},
      {"IotCfg", "MqttHost=evil", "x"},
      {"IotCfg]\n[X", "OrderNumber", "evil"},
      {"IotCfg", "OrderNumber", "evil-too-long-55555555555555555555555555555555555555555"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    testing::internal::CaptureStdout();
    EXPECT_EQ(iniSetString(c.section, c.key, c.value), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("refused"), std::string::npos) << out;
    EXPECT_EQ(out.find("evil"), std::string::npos) << out;  // the value is never logged
  }
  // Checked once after all the rows: the file has to be unchanged byte for byte, which covers
  // every refusal above.
  EXPECT_EQ(file(), before);
  EXPECT_EQ(get("MqttHost"), "good.example");

  // A host name is cut to 63 characters; a line it makes that cannot be read
  // back is refused and the old host stays.
  EXPECT_EQ(set_domain_name(std::string(80, 'h').c_str()), 0);
  EXPECT_EQ(get("MqttHost"), "good.example");
  // "MqttHost=" takes 9 of the 63 readable characters and leaves 54 for the host. The 80-character
  // name above is still 63 after the cut, which makes a line of 72, so it is refused.
  const std::string max_host(63 - 9, 'h');
  EXPECT_EQ(set_domain_name(max_host.c_str()), 1);
  EXPECT_EQ(get("MqttHost"), max_host);
}

// ---------------------------------------------------------------------------
// Atomic rewrite

TEST_F(ConfigTest, RewriteIsAtomicWithPrivateMode) {
  load("[IotCfg]\nK=1\n");
  ::chmod(sandbox.path(kIniPath).c_str(), 0644);
  EXPECT_EQ(iniSetString("IotCfg", "K", "2"), 1);
  EXPECT_EQ(iniSetString("Other", "K", "3"), 1);  // append case goes the same way
  for (const char* f : {kIniPath, "iot/conf/iot.ini.bak"}) {
    struct stat st;
    ASSERT_EQ(::stat(sandbox.path(f).c_str(), &st), 0) << f;
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so any extra
    // bit fails the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
  }
  // No temporary file left: the file and its last good copy.
  EXPECT_EQ(conf_dir(), (std::vector<std::string>{"iot.ini", "iot.ini.bak"}));
  // The copy holds the state just written, not the one before it, so falling back to it loses no
  // accepted setting.
  EXPECT_EQ(sandbox.read("iot/conf/iot.ini.bak"), file());
  EXPECT_EQ(file(), "[IotCfg]\nK=2\n\n[Other]\nK = 3\n");
}

// Three threads read through the getters and one reads the file while this thread writes 200
// times. The two order numbers differ in length, so a mix of old and new text matches neither, and
// TidyDataInterval, the last line, never changes: a file without it was caught half written.
TEST_F(ConfigTest, ReadersNeverSeeAPartialCopy) {
  // Two complete states; every reader, in memory or on disk, sees one of them.
  const std::string a(40, 'a'), b(4, 'b');
  load("[IotCfg]\nReportingInterval=111\nOrderNumber=" + a + "\nTidyDataInterval=7\n");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      char buf[64];
      while (!stop) {
        // Kept in a local because it is compared twice; two calls could straddle a write and make
        // two valid values look wrong. The order number is judged apart from it, since the two
        // settings are changed by separate writes.
        int ri = get_mqtt_report_interval();
        if (get_tidyData_report_interval() != 7 || (ri != 111 && ri != 222)) ++bad;
        if (!get_order_number(buf, sizeof buf) || (buf != a && buf != b)) ++bad;
        ++reads;
      }
    });
  readers.emplace_back([&] {
    const std::string path = sandbox.path(kIniPath);
    while (!stop) {
      // A failed open counts as an error: replacing the file must never leave a moment in which
      // its name does not exist.
      FILE* f = std::fopen(path.c_str(), "rb");
      if (!f) {
        ++bad;
        continue;
      }
      // Larger than either state of the file, the longer of which is 103 bytes, so a missing last
      // line cannot come from this buffer.
      char buf[256];
      size_t n = std::fread(buf, 1, sizeof buf, f);
      std::fclose(f);
      std::string s(buf, n);
      if (s.find("TidyDataInterval=7\n") == std::string::npos) ++bad;
    }
  });
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(set_mqtt_report_interval(i % 2 ? 111 : 222), 1);
    EXPECT_EQ(set_order_number(i % 2 ? a.c_str() : b.c_str()), 1);
  }
  // Must come before the joins, because the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Without at least one completed pass, zero errors would prove nothing.
  EXPECT_GT(reads.load(), 0);
}

// ---------------------------------------------------------------------------
// Side files and file operations

TEST_F(ConfigTest, LibrarySelector) {
  // 64 characters and the terminator, the longest name the reader returns.
  char out[65];
  EXPECT_EQ(get_so_libiot(out, sizeof out), 0);  // missing
  EXPECT_EQ(set_so_libiot("/iot/lib/libIotSvrEx.so"), 1);
  EXPECT_EQ(sandbox.read("/iot/conf/libiot.ini"), "/iot/lib/libIotSvrEx.so");
  EXPECT_EQ(get_so_libiot(out, sizeof out), 1);
  EXPECT_STREQ(out, "/iot/lib/libIotSvrEx.so");

  struct Case {
    std::string content;
    int rc;
    std::string value;
  };
  // The name ends at a line break, a zero byte or 64 characters, whichever comes first. The row
  // with the zero byte passes its length, 9, because a string built from the bare literal would
  // stop at the zero.
  const Case cases[] = {
      {"abcd\n", 0, ""},  // fewer than 6 bytes
      {"libX.so\r\njunk", 1, "libX.so"},
      {std::string("lib.so\0xx", 9), 1, "lib.so"},
      {std::string(100, 'n'), 1, std::string(64, 'n')},
  };
  for (const auto& c : cases) {
    sandbox.write("/iot/conf/libiot.ini", c.content);
    std::strcpy(out, "");
    EXPECT_EQ(get_so_libiot(out, sizeof out), c.rc) << c.content;
    // After a failure the content of the buffer is left open, so it is compared only on success.
    if (c.rc) {
      EXPECT_EQ(std::string(out), c.value);
    }
  }
  // The writer refuses 65 characters, although the reader would cut a longer name: a cut path
  // would name a different library.
  EXPECT_EQ(set_so_libiot(std::string(65, 'n').c_str()), 0);
  EXPECT_EQ(set_so_libiot(nullptr), 0);
  // This file is written without a backup copy, and using it does not create the settings file.
  EXPECT_EQ(conf_dir(), std::vector<std::string>{"libiot.ini"});
}

TEST_F(ConfigTest, AuthModeAndFtmFiles) {
  // A zero in the middle and 0xff make sure the data is handled by length and not as text: a
  // string copy would stop after the first byte.
  const uint8_t bytes[] = {1, 0, 2, 0xff, 9};
  EXPECT_EQ(save_auth_data(nullptr, 3), 0);
  EXPECT_EQ(save_auth_data(bytes, sizeof bytes), 5);
  uint8_t back[16] = {};
  EXPECT_EQ(load_auth_data(back, sizeof back), 5);
  EXPECT_EQ(std::memcmp(back, bytes, 5), 0);
  // A smaller buffer receives the first bytes, and the result is the number delivered, not the
  // size of the file.
  EXPECT_EQ(load_auth_data(back, 2), 2);
  struct stat st;
  ASSERT_EQ(::stat(sandbox.path("/iot/conf/auth.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_EQ(set_usb_debugauth(1), 1);
  EXPECT_EQ(sandbox.read("/etc/mode.cfg"), "9");
  EXPECT_EQ(set_usb_debugauth(0), 1);
  EXPECT_EQ(sandbox.read("/etc/mode.cfg"), "12");

  EXPECT_EQ(get_lte_ftm_mode(), 0);
  // The number is taken from the leading digits, so 23abc gives 23. Empty content gives 0, as a
  // missing file does, and so does a digit behind a long run of blanks.
  for (auto [content, v] : std::vector<std::pair<std::string, int>>{
           {"", 0}, {"1\n", 1}, {"23abc", 23}, {"                 7", 0}}) {
    sandbox.write("/media/ram/iotdebug.ini", content);
    EXPECT_EQ(get_lte_ftm_mode(), v) << content;
  }
}

TEST_F(ConfigTest, GeneralFileOperations) {
  EXPECT_EQ(rewrite_buf2file("/iot/conf/x.txt", "hello"), 1);
  EXPECT_EQ(rewrite_buf2file("/iot/conf/x.txt", "hi"), 1);  // replaced, not appended
  EXPECT_EQ(sandbox.read("/iot/conf/x.txt"), "hi");
  // The length is passed separately, so the leading zero byte is stored; taken as a string, this
  // data would be empty.
  EXPECT_EQ(write_buf2file("/iot/conf/y.bin", "\0\1\2", 3), 1);
  char buf[8];
  EXPECT_EQ(read_file2buf("/iot/conf/y.bin", buf, sizeof buf), 3);
  EXPECT_EQ(read_file2buf("/iot/conf/none", buf, sizeof buf), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_filesize("/iot/conf/y.bin"), 3);
  // A missing file and an empty one both give 0, so the size alone cannot tell a caller whether
  // the file exists.
  EXPECT_EQ(get_filesize("/iot/conf/none"), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(" fs_size=3\r\n"), std::string::npos);
  EXPECT_EQ(rewrite_buf2file(nullptr, "x"), 0);
  EXPECT_EQ(write_buf2file("/iot/conf/z", nullptr, 1), 0);
  // The directory is not created on the way; the write simply fails.
  EXPECT_EQ(rewrite_buf2file("/no/such/dir/f", "x"), 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Values that would read back differently, bounded growth, last good copy

namespace {

// One setter of a text key, as the rest of the service calls it.
struct TextSetter {
  // The key this setter writes, used to read the value back and to look for the name in the
  // refusal message.
  const char* key;
  int (*set)(const char*);
};

// The order matters: test rows refer to entries by index, and index 0 must stay the password,
// since that index also switches on the check that the value is not shown.
const TextSetter kTextSetters[] = {
    {"MqttUserPass", set_user_pass},
    {"MqttUserName", set_user_name},
    {"MqttHost", set_domain_name},
    {"OrderNumber", set_order_number},
    {"BackupBatteryModel", set_backup_bms_model},
};

// The value of KEY as the reader returns it, read through the INI reader.
std::string read_back(const char* key) {
  char buf[64];
  if (!iniGetString(kIniSection, key, buf, sizeof buf, "")) return "<missing>";
  return buf;
}

}  // namespace

// A value is accepted only if the reader would return exactly the same text. a;b is refused
// because it would read as a, yet a leading unmatched quote makes "a;b acceptable: the open quote
// hides the semicolon and is not stripped.
TEST_F(ConfigTest, SettersRefuseValuesThatReadBackDifferently) {
  const std::string before =
      "[IotCfg]\nMqttHost=good.example\nMqttPort=1883\nMqttPing=60\nMqttUserName=bike\n"
      "MqttUserPass=old ; note\nOrderNumber=ORD-1\nBackupBatteryModel=BK-1\n";
  struct Case {
    const char* name;
    int setter;  // index into kTextSetters
    std::string value;
    int rc;
  };
  // The limits come from two places. A password is cut to 31 characters by its reader, so 32 are
  // refused although the line would fit. Elsewhere the 63-character line decides: "OrderNumber="
  // takes 12, which leaves 51 for the value.
  const Case cases[] = {
      {"semicolon and hash in a password", 0, "pa;ss#1", 0},
      {"hash", 3, "a#b", 0},
      {"semicolon", 3, "a;b", 0},
      {"double-quoted", 3, "\"ORD\"", 0},
      {"single-quoted", 4, "'BK'", 0},
      {"leading blank", 2, " host.example", 0},
      {"trailing blank", 1, "user ", 0},
      {"trailing tab", 3, "ORD\t", 0},
      {"quote opening a stretch over the old comment", 0, "pw\"x", 1},
      {"password cut by its reader (32 characters)", 0, std::string(32, 'p'), 0},
      {"31-character password", 0, std::string(31, 'p'), 1},
      {"quote inside, no comment behind it", 3, "O\"RD", 1},
      {"unmatched quotes hide the semicolon", 3, "\"a;b", 1},
      {"equals sign in the value", 3, "a=b", 1},
      {"blank inside", 4, "BK 2", 1},
      {"63 characters of content", 3, std::string(63 - 12, 'o'), 1},
      {"64 characters of content", 3, std::string(64 - 12, 'o'), 0},
      {"63 characters of host line", 2, std::string(63 - 9, 'h'), 1},
      {"64 characters of host line", 2, std::string(64 - 9, 'h'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loaded afresh for each row, so a value accepted in one row cannot affect the next.
    load(before);
    const TextSetter& s = kTextSetters[c.setter];
    const std::string old = read_back(s.key);
    testing::internal::CaptureStdout();
    EXPECT_EQ(s.set(c.value.c_str()), c.rc);
    std::string out = testing::internal::GetCapturedStdout();
    if (c.rc == 1) {
      EXPECT_EQ(read_back(s.key), c.value);
      // The first comparison used the copy in memory; loading the file again shows that the disk
      // holds the same value.
      EXPECT_EQ(iniFileLoad(kIniPath), 1);
      EXPECT_EQ(read_back(s.key), c.value) << "after a reload from the file";
      continue;
    }
    EXPECT_EQ(file(), before) << "a refused value changes nothing";
    EXPECT_EQ(read_back(s.key), old);
    EXPECT_NE(out.find(s.key), std::string::npos) << "the refusal names the key: " << out;
    if (c.setter == 0) {
      EXPECT_EQ(out.find(c.value), std::string::npos) << "the password is never shown";
    }
  }
  // The reported lock-out: the password the cloud would switch to is refused whole.
  load(before);
  MqttConf conf;
  EXPECT_EQ(set_user_pass("pa;ss#1"), 0);
  ASSERT_EQ(get_mqttinfo(&conf), 1);
  // The stored line is "old ; note", so the reader returns old. The refusal has kept both the
  // password and its comment.
  EXPECT_STREQ(conf.user_pass, "old");
  EXPECT_EQ(file(), before);
}

TEST_F(ConfigTest, RewritesKeepOneLinePerKey) {
  // Values that used to leave their tail behind on every rewrite.
  load("[IotCfg]\nMqttHost=h.example\nOrderNumber=ORD-1 ; from the factory\nTidyDataInterval=30\n");
  const size_t lines_before = 4;
  // Most of these are refused, but the second is accepted, because its open quote hides the
  // semicolon. Storing it drops the factory comment, which is why the final file has none. "ok"
  // comes last and so is the value left after each round.
  const std::string attack[] = {
      "x;AAAAAAAAAAAAAAAAAAAA", "x\"AAAA;BBBB", "'x;y'", "x#", "y;" + std::string(40, 'A'), "ok"};
  // Results are ignored on purpose: what counts is that 300 calls, accepted and refused mixed, add
  // no line and no text to the file.
  for (int round = 0; round < 50; ++round)
    for (const auto& v : attack) set_order_number(v.c_str());
  std::string f = file();
  EXPECT_EQ(std::count(f.begin(), f.end(), '\n'), long(lines_before)) << f;
  EXPECT_EQ(f, "[IotCfg]\nMqttHost=h.example\nOrderNumber=ok\nTidyDataInterval=30\n");

  // A kept comment stays unless the new value would open a quote over it:
  // then the comment goes, rather than end up inside the value.
  load("[IotCfg]\nOrderNumber=ORD-1 ; from the factory\n");
  EXPECT_EQ(set_order_number("ORD-2"), 1);
  EXPECT_EQ(file(), "[IotCfg]\nOrderNumber=ORD-2 ; from the factory\n");
  // With the comment kept, the line would be O"RD ; from the factory, and the open quote would
  // make the comment part of the value.
  EXPECT_EQ(set_order_number("O\"RD"), 1);
  EXPECT_EQ(read_back("OrderNumber"), "O\"RD");
  EXPECT_EQ(file(), "[IotCfg]\nOrderNumber=O\"RD\n");

  // Duplicates of a key collapse into the line the reader uses.
  load("[IotCfg]\nK=\nA=1\nK=2\nK=3 ; c\n[Other]\nK=9\n");
  // The reader stops at the first K, even though it is empty, so the new value must go there. The
  // later ones in the section are removed, along with the comment on the last; the K in [Other] is
  // a different setting and stays.
  EXPECT_EQ(iniSetString("IotCfg", "K", "5"), 1);
  EXPECT_EQ(file(), "[IotCfg]\nK=5\nA=1\n[Other]\nK=9\n");
  EXPECT_EQ(read_back("K"), "5");
}

TEST_F(ConfigTest, StartUpFallsBackToTheLastGoodCopy) {
  const std::string good =
      "[IotCfg]\nMqttHost=h.example\nMqttPort=1883\nMqttPing=60\nMqttUserName=u\n"
      "MqttUserPass=p\nTidyDataInterval=30\n";
  sandbox.write(kIniPath, good);
  ASSERT_EQ(init_iotconfig(), 1);
  // Moves the value away from 30, which is both the original setting and the built-in default. A
  // later 45 can then only come from the last good copy.
  ASSERT_EQ(set_tidyData_report_interval(45), 1);
  const std::string written = file();

  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  // Three ways to lose the file: 2 MiB of text, over the size limit; no file at all; and a file
  // that can be read but holds only zero bytes and so no section.
  const Case cases[] = {
      {"over 1 MiB", [&] { sandbox.write(kIniPath, std::string(2 << 20, 'x')); }},
      {"missing", [&] { ::unlink(sandbox.path(kIniPath).c_str()); }},
      {"no settings section left", [&] { sandbox.write(kIniPath, std::string(760, '\0')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the loaded copy first, so the values checked below cannot be left over from memory.
    iniFileFree();
    c.spoil();
    testing::internal::CaptureStdout();
    EXPECT_EQ(init_iotconfig(), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("IOT-ERROR-"), std::string::npos) << out;
    EXPECT_NE(out.find("last good copy"), std::string::npos) << out;
    EXPECT_EQ(get_tidyData_report_interval(), 45);
    MqttConf conf;
    EXPECT_EQ(get_mqttinfo(&conf), 1);
    EXPECT_EQ(file(), written) << "the settings file is put back";
    EXPECT_EQ(set_tidyData_report_interval(46), 1) << "and takes writes again";
    // Puts the file and its copy back to the state in written; with 46 left in place the next row
    // would compare against the wrong text.
    EXPECT_EQ(set_tidyData_report_interval(45), 1);
  }

  // Without a good copy the start-up fails as before.
  iniFileFree();
  // Removes the last good copy along with the settings file, so the oversized file written next
  // has nothing to fall back to.
  for (const auto& name : conf_dir()) ::unlink(sandbox.path("/iot/conf/" + name).c_str());
  sandbox.write(kIniPath, std::string(2 << 20, 'x'));
  testing::internal::CaptureStdout();
  EXPECT_EQ(init_iotconfig(), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("iniFileLoad failed."), std::string::npos);
  EXPECT_EQ(get_tidyData_report_interval(), 30);
}

// The write leaves 31 in the copy, then the edited file brings 77. The second start must refresh
// the copy from that file: the third start, with the file gone, has to find 77 and not 31.
TEST_F(ConfigTest, LastGoodCopyFollowsAHandEditedFile) {
  // A file edited while the service was down is the good one at the next start.
  sandbox.write(kIniPath, "[IotCfg]\nTidyDataInterval=30\n");
  ASSERT_EQ(init_iotconfig(), 1);
  ASSERT_EQ(set_tidyData_report_interval(31), 1);
  iniFileFree();
  sandbox.write(kIniPath, "[IotCfg]\nTidyDataInterval=77\n");
  ASSERT_EQ(init_iotconfig(), 1);
  iniFileFree();
  ::unlink(sandbox.path(kIniPath).c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(init_iotconfig(), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(get_tidyData_report_interval(), 77);
}

namespace {
// A write held where it would wait for the disk.
std::mutex g_seam_mu;
// Serves both directions: the writer reports that it has arrived, the test reports that it may go
// on. Each side waits on its own flag, so a wake-up meant for the other does no harm.
std::condition_variable g_seam_cv;
// Both are guarded by g_seam_mu. Nothing sets them back to false, so the hold works once and later
// calls pass straight through.
bool g_in_write = false, g_release = false;
// Runs on the writing thread, in the middle of a store. The wait gives up the mutex while it
// sleeps, which lets the test take it to read g_in_write and set g_release.
void hold_write() {
  std::unique_lock<std::mutex> lk(g_seam_mu);
  g_in_write = true;
  g_seam_cv.notify_all();
  g_seam_cv.wait(lk, [] { return g_release; });
}
}  // namespace

TEST_F(ConfigTest, GettersDoNotWaitForAWrite) {
  load(
      "[IotCfg]\nMqttHost=h.example\nMqttPort=1883\nMqttPing=60\nMqttUserName=u\n"
      "MqttUserPass=p\nTidyDataInterval=30\nOrderNumber=ORD-1\n");
  // Installed before the writer thread starts, so that its write is certain to meet the hold.
  ini_set_write_seam_for_test(hold_write);
  std::thread writer([] { EXPECT_EQ(set_tidyData_report_interval(45), 1); });
  {
    std::unique_lock<std::mutex> lk(g_seam_mu);
    // Only once the writer has reported in is the write known to be under way; reading earlier
    // could see the old value simply because nothing had started.
    ASSERT_TRUE(g_seam_cv.wait_for(lk, std::chrono::seconds(10), [] { return g_in_write; }));
  }
  // While the write waits for its disk, every reader still gets the old copy.
  auto reads = std::async(std::launch::async, [] {
    MqttConf conf;
    char order[64];
    testing::internal::CaptureStdout();
    // 30 is the value from before the write, and each read must also succeed: the held write may
    // neither block the getters nor show its 45 early.
    bool ok = get_tidyData_report_interval() == 30 && get_mqttinfo(&conf) == 1 &&
              get_order_number(order, sizeof order) == 1 && std::string(order) == "ORD-1";
    testing::internal::GetCapturedStdout();
    return ok;
  });
  // The outcome is only noted here and asserted after the release and the join. Leaving the test
  // at this point would keep the writer asleep in hold_write, and a getter waiting for it would
  // never return.
  bool done = reads.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  {
    // The flag is set under the mutex, so the change cannot fall between the writer's check of it
    // and its going to sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lk(g_seam_mu);
    g_release = true;
  }
  g_seam_cv.notify_all();
  writer.join();
  // Taken out only after the join, when no write of this test can still be using it.
  ini_set_write_seam_for_test(nullptr);
  ASSERT_TRUE(done) << "a getter waited for the write";
  EXPECT_TRUE(reads.get());
  // The released write has finished, so the getters now answer from the new copy.
  EXPECT_EQ(get_tidyData_report_interval(), 45);
}

namespace {

// A rollback whose event the cloud has not acknowledged yet stays due when a
// newer switch begins its own trial, across a restart, until it is told.
TEST_F(ConfigTest, UntoldRollbackEventSurvivesANewerSwitch) {
  load(kBroker);
  sandbox.write("/iot/conf/broker.trial",
                "state=2\nserial=3\nseconds=0\nrefusals=3\nreason=2\ngood.MqttHost=old.example\n"
                "good.MqttPort=1883\n");
  broker_trial_load();
  int reason = 0, port = 0;
  ASSERT_EQ(broker_trial_event(&reason, &port), 1);
  ASSERT_EQ(store_broker_settings("next.example", 1884, nullptr, nullptr), 1);
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart ? "after a restart" : "at once");
    reason = port = 0;
    ASSERT_EQ(broker_trial_event(&reason, &port), 1) << "the untold rollback event was lost";
    EXPECT_EQ(reason, 2);
    EXPECT_EQ(port, 1883);
    broker_trial_load();
  }
  broker_trial_event_sent();
  EXPECT_EQ(broker_trial_event(&reason, &port), 0);
  BrokerTrialStatus st{};
  broker_trial_status(&st);
  EXPECT_EQ(st.state, kTrialRunning);  // the newer switch is still on trial
  std::remove(sandbox.path("/iot/conf/broker.trial").c_str());
  broker_trial_load();
}

}  // namespace
