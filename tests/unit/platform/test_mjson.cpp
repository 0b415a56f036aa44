// The stand-in's JSON values: texts tokenised by jsmn and turned into values.
#include <gtest/gtest.h>

#include <string>

#include "platform/modem/mjson.h"

using plat::mjson::Value;

namespace {

TEST(StandInJson, ParsesWhatTheSimulatorSends) {
  Value v;
  ASSERT_TRUE(plat::mjson::parse(
      R"({"id":7,"resp":{"result":0,"card_status":{"card_info":[{"card_state":1}]}},)"
      R"("name":"a\"b\\c\/\n\u00e9\ud83d\ude00","neg":-12,"big":9007199254740993,"f":2.75,)"
      R"("t":true,"n":null,"arr":[1,[2,[3]],"x"]})",
      &v));
  EXPECT_EQ(v.get_num("id"), 7);
  EXPECT_EQ(v["resp"]["card_status"]["card_info"][0].get_num("card_state"), 1);
  EXPECT_EQ(v.get_str("name"), "a\"b\\c/\n\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(v.get_num("neg"), -12);
  EXPECT_EQ(v.get_num("big"), 9007199254740993LL) << "integers keep all their digits";
  EXPECT_EQ(v.get_num("f"), 2);
  Value w;
  ASSERT_TRUE(plat::mjson::parse(R"({"e":1e18,"m":-9.75})", &w));
  EXPECT_EQ(w.get_num("e"), 1000000000000000000LL);  // exponents within the range still read
  EXPECT_EQ(w.get_num("m"), -9);
  EXPECT_EQ(v.get_num("t"), 1);
  EXPECT_TRUE(v["n"].is_null());
  EXPECT_EQ(v["arr"][1][1][0].num(), 3);
  EXPECT_EQ(v["arr"][2].str(), "x");
  EXPECT_TRUE(v["missing"]["deeper"].is_null());
}

TEST(StandInJson, RefusesMalformedTexts) {
  const char* bad[] = {
      "",
      "{",
      R"({"a":1} trailing)",
      R"({"a":1}{"b":2})",
      R"({a:1})",      // bare key
      R"({"a":tru})",  // bare word
      R"({"a":1x})",
      R"({"a"})",                 // key without value
      "{\"a\":\"line\nbreak\"}",  // raw control byte in a string
      R"({"a":"\ud83d"})",        // lone high surrogate
      R"({"a":"\ude00"})",        // lone low surrogate
      R"({"a":"\x"})",
      R"({"a":1e57})",  // beyond the int64 range (found by the fuzzer)
      R"({"a":-1e19})",
      R"({"a":99999999999999999999})",  // an integer beyond it
  };
  for (const char* t : bad) {
    Value v;
    EXPECT_FALSE(plat::mjson::parse(t, &v)) << t;
  }
  std::string deep(40, '[');
  deep += std::string(40, ']');
  Value v;
  EXPECT_FALSE(plat::mjson::parse(deep, &v)) << "nesting is bounded";
  EXPECT_FALSE(plat::mjson::parse(std::string(2u << 20, ' ') + "1", &v)) << "size is bounded";
}

TEST(StandInJson, DumpsOneLineThatParsesBack) {
  Value m = Value::object();
  m.set("op", "qmi");
  m.set("text", "tab\there \"quoted\" \x01");
  Value arr = Value::array();
  arr.push(Value(int64_t{-5}));
  m.set("arr", arr);
  std::string line = m.dump();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  Value back;
  ASSERT_TRUE(plat::mjson::parse(line, &back)) << line;
  EXPECT_EQ(back.get_str("text"), "tab\there \"quoted\" \x01");
  EXPECT_EQ(back["arr"][0].num(), -5);
}

}  // namespace
