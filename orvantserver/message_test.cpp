#include "orvantserver/message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvantserver {
namespace {

TEST(DecodeOrvantMessage, Table) {
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
    std::string op, data;
  } cases[] = {
      {"new session", R"({"op":"newSession"})", true, "newSession", ""},
      {"data kept as written", R"({"op":"x","data":{"a": [1, 2 ],"b":"\u0041"}})", true, "x",
       R"({"a": [1, 2 ],"b":"\u0041"})"},
      {"data array", R"({"data":[1,{"k":null}]})", true, "", R"([1,{"k":null}])"},
      {"data scalar without spaces", "{\"data\" : 12.5e3 , \"op\":\"y\"}", true, "y", "12.5e3"},
      {"data string", R"({"data":"a\"b" })", true, "", R"("a\"b")"},
      {"data null", R"({"data":null})", true, "", "null"},
      {"key in other case", R"({"OP":"newSession","DaTa":true})", true, "newSession", "true"},
      {"escaped key", R"({"\u006fp":"z"})", true, "z", ""},
      {"value case kept", R"({"op":"NewSession"})", true, "NewSession", ""},
      {"last repeated key wins", R"({"op":"a","Op":"b"})", true, "b", ""},
      {"other keys ignored", R"({"id":1,"ops":"no","op":"k"})", true, "k", ""},
      {"escaped op value", R"({"op":"new\u0053ession"})", true, "newSession", ""},
      {"empty object", "{}", true, "", ""},
      {"top-level null", " null ", true, "", ""},
      {"surrounding white space", " \r\n\t{\"op\":\"w\"}\n", true, "w", ""},
      {"empty payload", "", false, "", ""},
      {"not json", "hello", false, "", ""},
      {"truncated", R"({"op":"newSession")", false, "", ""},
      {"trailing garbage fills nothing", R"({"op":"newSession"} x)", false, "", ""},
      {"two values", R"({"op":"a"}{"op":"b"})", false, "", ""},
      {"invalid utf8", "{\"op\":\"newSession\",\"data\":\"\xff\"}", false, "", ""},
      {"top-level string", R"("newSession")", false, "", ""},
      {"top-level array", R"([{"op":"newSession"}])", false, "", ""},
      {"top-level number", "1", false, "", ""},
      {"op not a string", R"({"op":5,"data":[1]})", false, "", "[1]"},
      {"op null", R"({"op":null})", false, "", ""},
      {"valid op then a failing one", R"({"op":"newSession","OP":{}})", false, "newSession", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvantMessage msg;
    platform::Error err = DecodeOrvantMessage(c.payload, msg);
    EXPECT_EQ(!err, c.ok) << err.Text();
    if (err) {
      EXPECT_TRUE(err.Text().starts_with("json: ")) << err.Text();
    }
    EXPECT_EQ(msg.OP, c.op);
    EXPECT_EQ(msg.Data, c.data);
  }
}

TEST(DecodeOrvantMessage, LargeMessage) {
  std::string big(200000, 'q');
  OrvantMessage msg;
  platform::Error err = DecodeOrvantMessage(R"({"data":")" + big + R"(","op":"newSession"})", msg);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(msg.OP, "newSession");
  EXPECT_EQ(msg.Data, '"' + big + '"');
}

}  // namespace
}  // namespace orvantserver
