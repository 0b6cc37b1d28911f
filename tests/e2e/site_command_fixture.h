// The end-to-end fixture for the site commands: every request carries all fields of its type
// from the protocol catalogue, `serverName` the fixture's site unless given, the others empty.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "protocol/qb_type_list.h"
#include "tests/e2e/engine_fixture.h"

namespace zv::e2e {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields of a stored entry ("*" between them).
inline std::vector<std::string> SplitAtStars(const std::string& text) {
  std::vector<std::string> parts(1);
  for (const char c : text) {
    if (c == '*') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

class SiteCommandTest : public EngineProcessTest {
 protected:
  // The reply document; an ERROR reply fails the test (it makes the administration program
  // close).
  std::string Send(const std::string& type, const Fields& given = {}) {
    std::string data;
    for (const std::string& field : FTypes.FindRequestType(type)->fieldNames) {
      std::string value = field == "serverName" ? SiteName : "";
      for (const auto& [name, text] : given) {
        if (name == field) value = text;
      }
      std::string escaped;
      for (const char c : value) {
        escaped += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
      }
      data += "<" + field + ">" + escaped + "</" + field + ">";
    }
    const ProcessResult r = AdminCommand(type, data);
    EXPECT_EQ(r.ExitCode, 0) << type;
    EXPECT_EQ(r.Output.find("<responseType>ERROR</responseType>"), std::string::npos) << r.Output;
    return r.Output;
  }
  std::string Result(const std::string& type, const Fields& given = {}) {
    return Field(Send(type, given), "result");
  }

  std::string SiteName = "Web";

 private:
  QBTypeList FTypes;
};

}  // namespace zv::e2e
