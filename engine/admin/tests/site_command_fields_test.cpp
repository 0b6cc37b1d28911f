// The strict reading every administration command reads its fields with: for each kind of
// field, the texts it takes (an empty field and one the request type lacks take the default)
// and the texts it refuses, naming the field and the value.
#include "engine/admin/site_command_fields.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/qb_type_list.h"

namespace zv {
namespace {

// The vocabulary the requests are made from (the global one while it lives).
const QBTypeList kTypes;

// A request of a type that has every field the cases read.
constexpr const char* kType = "SET_RPROXY_SERVER_OPTIONS";
constexpr const char* kField = "listeningPort";
constexpr const char* kMissing = "SNIDomain";  // not a field of kType: reads "notFound"

struct Taken {
  const char* Sent;
  std::string Read;  // what the reader gives, as text
};

// Runs `read` on `field` holding each text: the taken ones give their reading, the refused
// ones throw FieldRefused naming the field and the text.
void Check(const char* kind, const std::function<std::string(const QBData&, const char*)>& read,
           const std::vector<Taken>& taken, const std::vector<const char*>& refused) {
  for (const Taken& t : taken) {
    SCOPED_TRACE(std::string(kind) + " takes \"" + t.Sent + "\"");
    QBData request(kType, true);
    request.SetValue(kField, t.Sent);
    EXPECT_EQ(read(request, kField), t.Read);
  }
  for (const char* text : refused) {
    SCOPED_TRACE(std::string(kind) + " refuses \"" + text + "\"");
    QBData request(kType, true);
    request.SetValue(kField, text);
    try {
      read(request, kField);
      ADD_FAILURE() << "taken";
    } catch (const FieldRefused& e) {
      EXPECT_NE(
          std::string(e.what()).find(std::string("field \"") + kField + "\" is \"" + text + "\": "),
          std::string::npos)
          << e.what();
    }
  }
}

std::string Text(int64_t value) {
  return std::to_string(value);
}

TEST(CommandFieldsTest, Numbers) {
  Check("a number", [](const QBData& r, const char* f) { return Text(ReadInt(r, f, 7)); },
        {{"", "7"},
         {"0", "0"},
         {"-12", "-12"},
         {" 42", "42"},
         {"+3", "3"},
         {"$10", "16"},
         {"2147483647", "2147483647"}},
        {"abc", "1.5", "12abc", "42 ", "2147483648", "--1", "0x", "1e3", " "});
  // A number the command cannot do without.
  Check("a needed number", [](const QBData& r, const char* f) { return Text(NeedInt64(r, f)); },
        {{"0", "0"}, {"-5", "-5"}}, {"", "x"});
}

TEST(CommandFieldsTest, UnsignedNumbers) {
  Check("a count", [](const QBData& r, const char* f) { return Text(ReadUnsigned(r, f, 7)); },
        {{"", "7"}, {"0", "0"}, {"4800", "4800"}},
        {"-1", "-5", "-2147483648", "4294967291", "many"});
  Check("a 64-bit size",
        [](const QBData& r, const char* f) { return Text(ReadUnsigned64(r, f, 0, 1000)); },
        {{"", "0"}, {"1000", "1000"}}, {"1001", "-1", "x"});
  Check("a needed count", [](const QBData& r, const char* f) { return Text(NeedUnsigned(r, f)); },
        {{"0", "0"}, {"12", "12"}}, {"", "-1", "2147483648"});
  Check("a needed 64-bit count",
        [](const QBData& r, const char* f) { return Text(NeedUnsigned64(r, f)); },
        {{"4294967296", "4294967296"}}, {"", "-1"});
}

TEST(CommandFieldsTest, Ports) {
  Check("a port", [](const QBData& r, const char* f) { return Text(ReadPort(r, f, 80)); },
        {{"", "80"}, {"1", "1"}, {"8080", "8080"}, {"65535", "65535"}},
        {"0", "65536", "70000", "-5", "abc", "80x"});
  Check("a needed port", [](const QBData& r, const char* f) { return Text(NeedPort(r, f)); },
        {{"443", "443"}}, {"", "0"});
}

TEST(CommandFieldsTest, Addresses) {
  Check("an IPv4 address", [](const QBData& r, const char* f) { return ReadAddress(r, f); },
        {{"", ""}, {"0.0.0.0", "0.0.0.0"}, {"192.168.1.7", "192.168.1.7"}},
        {"localhost", "shop.example", "300.1.2.3", "1.2.3", "192.168.1.x", "::1", "1.2.3.4 "});
  Check("an IPv4 or IPv6 address",
        [](const QBData& r, const char* f) { return ReadAddress(r, f, true); },
        {{"", ""}, {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"fe80::1", "fe80::1"}},
        {"localhost", "fe80::zz", "1.2.3.4.5"});
  Check("a needed address", [](const QBData& r, const char* f) { return NeedAddress(r, f); },
        {{"255.255.255.0", "255.255.255.0"}}, {"", "255.255.255"});
  // A client address as the address lists take it (the client-blocking commands).
  Check("an address pattern",
        [](const QBData& r, const char* f) { return NeedAddressPattern(r, f); },
        {{"192.0.2.7", "192.0.2.7"}, {"192.0.2.X", "192.0.2.X"}, {"192.0.2.001-020", "192.0.2.001-020"}},
        {"", "192.0.2.1-20", "192.0.2.010-", "localhost", "192.0.2"});
}

TEST(CommandFieldsTest, Modes) {
  Check("a mode of 0..2",
        [](const QBData& r, const char* f) { return Text(ReadMode(r, f, 0, 0, 2)); },
        {{"", "0"}, {"0", "0"}, {"2", "2"}}, {"3", "-1", "abc", "1.0"});
  Check("a list mode",
        [](const QBData& r, const char* f) { return Text(ReadMode(r, f, 0, -1, 1)); },
        {{"-1", "-1"}, {"1", "1"}}, {"-2", "2", "off"});
}

TEST(CommandFieldsTest, Flags) {
  Check("a flag",
        [](const QBData& r, const char* f) { return std::string(BoolWord(ReadBool(r, f))); },
        {{"", "false"},
         {"true", "true"},
         {"TRUE", "true"},
         {"True", "true"},
         {"false", "false"},
         {"FALSE", "false"}},
        {"ture", "1", "0", "yes", "on", " true", "true "});
}

TEST(CommandFieldsTest, FlagLists) {
  Check("a list of flags", [](const QBData& r, const char* f) { return ReadFlagList(r, f); },
        {{"", ""}, {"true,FALSE,,True", "true,FALSE,,True"}}, {"true,ture", "1,0", "yes"});
}

TEST(CommandFieldsTest, Names) {
  Check("a name", [](const QBData& r, const char* f) { return ReadName(r, f); },
        {{"Web", "Web"}, {"a b", "a b"}, {" x", " x"}}, {"", " ", "\t"});
}

// A field the request type lacks reads "notFound": the default, as an empty one.
TEST(CommandFieldsTest, AFieldTheTypeLacksTakesTheDefault) {
  const QBData request(kType, true);
  EXPECT_EQ(request.GetValue(kMissing), "notFound");
  EXPECT_FALSE(ReadBool(request, kMissing));
  EXPECT_EQ(ReadInt(request, kMissing, 9), 9);
  EXPECT_EQ(ReadPort(request, kMissing, 0), 0);
  EXPECT_EQ(ReadMode(request, kMissing, 1, 0, 2), 1);
  EXPECT_EQ(ReadAddress(request, kMissing), "");
  EXPECT_THROW(NeedInt64(request, kMissing), FieldRefused);
}

// A long value is cut in the reason, so one refusal stays one readable log line.
TEST(CommandFieldsTest, ALongValueIsCutInTheReason) {
  QBData request(kType, true);
  request.SetValue(kField, std::string(5000, '9'));
  try {
    ReadPort(request, kField, 80);
    ADD_FAILURE() << "taken";
  } catch (const FieldRefused& e) {
    const std::string why = e.what();
    EXPECT_NE(why.find("\"" + std::string(kRefusedValueChars, '9') + "\"..."), std::string::npos);
    EXPECT_LT(why.size(), kRefusedValueChars + 80);
  }
}

// Both rotation values of a log, or both 0 when either is not given.
TEST(CommandFieldsTest, LogRotation) {
  const struct {
    const char *Day, *Hour;
    int32_t ReadDay, ReadHour;
  } cases[] = {{"2", "5", 2, 5}, {"", "5", 0, 0}, {"3", "", 0, 0}, {"0", "12", 0, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Day) + "/" + c.Hour);
    QBData request("SET_CPROXY_LOG_SETTINGS", true);
    request.SetValue("logRotationDay", c.Day);
    request.SetValue("logRotationHour", c.Hour);
    int32_t day = -9, hour = -9;
    ReadLogRotation(request, "logRotationDay", "logRotationHour", day, hour);
    EXPECT_EQ(day, c.ReadDay);
    EXPECT_EQ(hour, c.ReadHour);
  }
  QBData request("SET_CPROXY_LOG_SETTINGS", true);
  request.SetValue("logRotationDay", "x");
  int32_t day = 0, hour = 0;
  EXPECT_THROW(ReadLogRotation(request, "logRotationDay", "logRotationHour", day, hour),
               FieldRefused);
}

}  // namespace
}  // namespace zv
