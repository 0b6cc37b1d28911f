#include "engine/core/stored_entries.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

struct Route {
  std::string Host, Port, Path, PingURL;
  int32_t Capacity = 0, PingTime = 0, MaxConnections = 0, ConnectionCount = 0, FailureCount = 0;
  bool Tls = true;
};

Route ReadRoute(const char* entry) {
  Route r;
  ParseRouteServerEntry(entry, r.Host, r.Port, r.Path, r.Capacity, r.PingTime, r.MaxConnections,
                        r.ConnectionCount, r.FailureCount, r.Tls, r.PingURL);
  return r;
}

TEST(StoredEntries, RouteServerEntries) {
  const struct {
    const char* Entry;
    const char* Host;
    const char* Port;
    const char* Path;
    int32_t Numbers[5];
    bool Tls;
    const char* PingURL;
  } Cases[] = {
      // written now: ping URL right after the failure count, TLS from "Settings"
      {"web1:8080/app*10*25*64*3*1*http://web1:8080/app/ping",
       "web1",
       "8080",
       "/app",
       {10, 25, 64, 3, 1},
       false,
       "http://web1:8080/app/ping"},
      // older entries with the TLS field
      {"web2:/*50*-2*128*0*0*Yes*https://web2/x",
       "web2",
       "443",
       "/",
       {50, -2, 128, 0, 0},
       true,
       "https://web2/x"},
      {"web3:81/p*5*6*7*8*9*No*http://w", "web3", "81", "/p", {5, 6, 7, 8, 9}, false, "http://w"},
      // empty last field: the ping URL is built, never the field before repeated
      {"web4:/*1*2*3*4*5*Yes*", "web4", "443", "/", {1, 2, 3, 4, 5}, true, "https://web4:443/"},
      {"web5:80/*1*2*3*4*5*", "web5", "80", "/", {1, 2, 3, 4, 5}, false, "http://web5:80/"},
      // malformed numbers and counts below 0 fall back to their defaults
      {"w:80/*x*y*z*q*r*No*http://w", "w", "80", "/", {50, -2, 128, 0, 0}, false, "http://w"},
      {"w:80/*-5*-7*-1*-1*-1*No*http://w", "w", "80", "/", {50, -7, 128, 0, 0}, false,
       "http://w"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Entry);
    const Route r = ReadRoute(c.Entry);
    EXPECT_EQ(r.Host, c.Host);
    EXPECT_EQ(r.Port, c.Port);
    EXPECT_EQ(r.Path, c.Path);
    EXPECT_EQ(r.Capacity, c.Numbers[0]);
    EXPECT_EQ(r.PingTime, c.Numbers[1]);
    EXPECT_EQ(r.MaxConnections, c.Numbers[2]);
    EXPECT_EQ(r.ConnectionCount, c.Numbers[3]);
    EXPECT_EQ(r.FailureCount, c.Numbers[4]);
    EXPECT_EQ(r.Tls, c.Tls);
    EXPECT_EQ(r.PingURL, c.PingURL);
  }
}

TEST(StoredEntries, RedirServerEntries) {
  const struct {
    const char* Entry;
    const char* Port;
    bool UseSsl;
    bool Relative;
    const char* Code;
    const char* PingURL;
    int32_t Failures;
  } Cases[] = {
      {"r1:8443/go*10*20*Yes*No*301*https://r1:8443/ping*4", "8443", true, false, "301",
       "https://r1:8443/ping", 4},
      {"r2:/go*10*20*yes*YES*307**2", "443", true, true, "307", "https://r2:443/go", 2},
      {"r3:/*10*20*No*No*302*http://r3/p", "80", false, false, "302", "http://r3/p", 0},
      // a code no redirection answers with, a count below 0: the defaults
      {"r4:/*10*20*No*No*999*http://r4/p*-3", "80", false, false, "301", "http://r4/p", 0},
      {"r5:/*10*20*No*No**http://r5/p", "80", false, false, "301", "http://r5/p", 0},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Entry);
    std::string host, port, path, code, ping;
    int32_t capacity = 0, pingTime = 0, failures = -1;
    bool ssl = false, relative = false;
    ParseRedirServerEntry(c.Entry, host, port, path, capacity, pingTime, ssl, relative, code, ping,
                          failures);
    EXPECT_EQ(capacity, 10);
    EXPECT_EQ(pingTime, 20);
    EXPECT_EQ(port, c.Port);
    EXPECT_EQ(ssl, c.UseSsl);
    EXPECT_EQ(relative, c.Relative);
    EXPECT_EQ(code, c.Code);
    EXPECT_EQ(ping, c.PingURL);
    EXPECT_EQ(failures, c.Failures);
  }
}

// What the operator is told of an entry: nothing for the forms the engine writes or an older
// file holds; the first field that does not read, otherwise.
TEST(StoredEntries, ServerEntryProblems) {
  const struct {
    const char* Entry;
    bool Redirection;
    const char* Said;  // a part of the problem, "" for none
  } cases[] = {
      {"back.end:8080/app*50*-2*128*0*0*http://back.end:8080/app", false, ""},
      {"back.end/*50*-2*128*0*0*Yes*https://back.end/", false, ""},
      {"back.end:8080", false, ""},
      {"back.end:80/*50*-2*Yes*No*301*http://back.end/*3", true, ""},
      {"http://back.end:8080/", false, "is written as a URL"},
      {":8080/", false, "names no host"},
      {"back.end:0/", false, "has the port \"0\""},
      {"back.end:65536/", true, "has the port \"65536\""},
      {"back.end:80/*50*soon", false, "its latency \"soon\" is not a number: -2 is used"},
      {"back.end:80/*50*-2*128*0*many*Yes", false, "its failures \"many\" is not a number"},
      {"back.end:80/*lots*-2*Yes", true, "its capacity \"lots\" is not a number: 50 is used"},
      // What the commands refuse: a count below 0, a code no redirection answers with.
      {"back.end:80/*-5*-7*-1*0*0*http://back.end/", false,
       "its weight \"-5\" is not a number of 0 or more: 50 is used instead; its maximum "
       "connections \"-1\" is not a number of 0 or more: 128 is used instead"},
      {"back.end:80/*50*-2*No*No*999*http://back.end/*-3", true,
       "its redirect code \"999\" is not 301, 302 or 307: 301 is used instead; its failures "
       "\"-3\" is not a number of 0 or more: 0 is used instead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Entry);
    const std::string said = ServerEntryProblem(c.Entry, c.Redirection);
    if (*c.Said == '\0') {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(c.Said), std::string::npos) << said;
    }
  }
}

// What a log line shows of a URL, a text holding URLs or a server entry: never a user's
// information, and everything else as written.
TEST(StoredEntries, LogFormsLeaveOutUserInformation) {
  const struct {
    const char* Text;
    const char* Shown;
  } texts[] = {
      {"http://u:secret@back.end:8080/p?q#f", "http://back.end:8080/p?q#f"},
      {"https://secret@back.end", "https://back.end"},
      {"http://back.end/a@b?c@d", "http://back.end/a@b?c@d"},
      {"\"http://u:secret@a/\", ftp://v:secret@b x", "\"http://a/\", ftp://b x"},
      {"http://u:secret@a*http://b", "http://a*http://b"},
      {"http://", "http://"},
      {"me@example.com", "me@example.com"},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.Text);
    EXPECT_EQ(URLsForLog(t.Text), t.Shown);
  }
  const struct {
    const char* Entry;
    const char* Shown;
  } entries[] = {
      {"back.end:80/p*50*-2*128*0*0*http://v:secret@back.end/p",
       "back.end:80/p*50*-2*128*0*0*http://back.end/p"},
      {"u:secret@back.end:80/p*50", "back.end:80/p*50"},
      {"back.end:80/a@b*50", "back.end:80/a@b*50"},
      {"https://u:secret@back.end/*50", "https://back.end/*50"},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.Entry);
    EXPECT_EQ(ServerEntryForLog(e.Entry), e.Shown);
  }
  // Every problem said of an entry quotes it so.
  for (const char* entry :
       {"back.end:80/*lots*-2*128*0*0*http://u:secret@back.end/", "u:secret@back.end:80/",
        "http://u:secret@back.end/", "back.end:80x/*50*-2*128*0*0*https://secret@back.end/",
        "back.end:80/*50*soon*No*No*301*http://u:secret@back.end/*1"}) {
    SCOPED_TRACE(entry);
    for (const bool redirection : {false, true}) {
      const std::string said = ServerEntryProblem(entry, redirection);
      EXPECT_NE(said, "");
      EXPECT_EQ(said.find("secret"), std::string::npos) << said;
    }
  }
}

TEST(StoredEntries, ServerURLEntries) {
  std::string scheme, host, port, path;
  int32_t n[5] = {};
  ParseServerURLEntry("https://user:pw@back.end:8443*1*2*3*4*5", scheme, host, port, path, n[0],
                      n[1], n[2], n[3], n[4]);
  EXPECT_EQ(scheme, "https");
  EXPECT_EQ(host, "back.end");
  EXPECT_EQ(port, "8443");
  EXPECT_EQ(path, "/");
  EXPECT_EQ(n[0] + n[1] + n[2] + n[3] + n[4], 15);

  ParseServerURLEntry("http://h/app*a*b*c*d*", scheme, host, port, path, n[0], n[1], n[2], n[3],
                      n[4]);
  EXPECT_EQ(path, "/app");
  EXPECT_EQ(n[0], 50);
  EXPECT_EQ(n[1], -2);
  EXPECT_EQ(n[2], 128);
  EXPECT_EQ(n[3], 0);
  EXPECT_EQ(n[4], 0);
}

}  // namespace
}  // namespace zv
