/*
 * Turns an install or uninstall command into one JSON batch of nftables changes and hands it to
 * nft. InstallerMain checks the words first and, when not root, restarts the program through
 * pkexec. For an install it matches the socket inodes held by the program's processes with the
 * kernel's socket tables to learn the ports. It then lists the ruleset, and the batch builders
 * work out commands from that listing alone. The rule comment is the only record kept between
 * runs: it is how a later run finds the program's own rules.
 */
#include "fwinstaller/fw_installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

extern char** environ;

namespace zv::fw {

namespace {

using nlohmann::json;

constexpr const char* kUsage =
    "usage: zvfwinstaller install <program path> <display name>\n"
    "       zvfwinstaller uninstall <program path>\n"
    "Opens (install) or closes (uninstall) the ports the program listens on in the nftables\n"
    "chain \"input\" of table \"inet filter\".\n";

// A file that cannot be opened reads as empty text, which ParseSocketTable turns into no sockets.
// A host without a tcp6 or udp6 table therefore needs no special case.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// readlink writes no terminating zero, so the string is built from the returned length. Failure
// gives an empty string, which equals no absolute path.
std::string ReadLink(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// Looks at the digits before the colon only, so one loop serves both the 8-digit IPv4 and the
// 32-digit IPv6 form.
bool AllZeroAddress(std::string_view address) {
  const size_t colon = address.find(':');
  for (char c : address.substr(0, colon)) {
    if (c != '0') return false;
  }
  return true;
}

// A socket table's "ADDRESS:PORT" whose address is a loopback one (127.0.0.0/8, ::1, or
// ::ffff:127.x.y.z): only this machine reaches such a socket. The kernel writes the address as
// 32-bit words in hexadecimal, each as the machine holds it in memory.
bool LoopbackOnly(std::string_view local) {
  const std::string_view hex = local.substr(0, local.rfind(':'));
  if (hex.size() != 8 && hex.size() != 32) return false;
  uint8_t bytes[16] = {};
  for (size_t word = 0; word < hex.size() / 8; ++word) {
    uint32_t value = 0;
    const char* first = hex.data() + word * 8;
    // All eight digits of a word must parse. Text that is not an address counts as not loopback.
    if (std::from_chars(first, first + 8, value, 16).ptr != first + 8) return false;
    // Copying the parsed word back into memory restores network byte order. On a little-endian
    // machine "0100007F" parses to 0x0100007F and is stored as 7F 00 00 01, so bytes[0] is 127.
    std::memcpy(bytes + word * 4, &value, 4);
  }
  if (hex.size() == 8) return bytes[0] == 127;
  in6_addr address;
  std::memcpy(&address, bytes, sizeof(address));
  return IN6_IS_ADDR_LOOPBACK(&address) || (IN6_IS_ADDR_V4MAPPED(&address) && bytes[12] == 127);
}

json ChainId() { return {{"family", "inet"}, {"table", "filter"}, {"chain", "input"}}; }

json AcceptRule(const char* protocol, const std::set<int>& ports, const std::string& comment) {
  json rule = ChainId();
  rule["comment"] = comment;
  // The expressions run in order: a packet whose destination port is in the set goes on to
  // "accept". Ports 80 and 443 become one rule with {"set": [80, 443]}.
  rule["expr"] = json::array(
      {{{"match",
         {{"op", "=="},
          {"left", {{"payload", {{"protocol", protocol}, {"field", "dport"}}}}},
          {"right", {{"set", json(std::vector<int>(ports.begin(), ports.end()))}}}}}},
       {{"accept", nullptr}}});
  // "insert" puts the rule at the head of the chain, while "add" would append it after existing
  // rules that may already drop the packet.
  return {{"insert", {{"rule", rule}}}};
}

// What the listing says of table "inet filter", chain "input" and the program's rules.
struct Listing {
  bool Table = false;
  bool Chain = false;
  std::vector<long> Handles;  // rules of the program
};

// Each item of the listing is an object with one key naming its kind, and kinds other than table,
// chain and rule are passed over. Malformed JSON or a missing "nftables" or "handle" throws a json
// exception, which InstallerMain catches.
Listing ReadListing(const std::string& rulesetJson, const std::string& program) {
  Listing listing;
  const json ruleset = json::parse(rulesetJson);
  for (const json& item : ruleset.at("nftables")) {
    if (item.contains("table")) {
      const json& t = item["table"];
      listing.Table = listing.Table || (t.value("family", "") == "inet" && t.value("name", "") == "filter");
    } else if (item.contains("chain")) {
      const json& c = item["chain"];
      listing.Chain = listing.Chain || (c.value("family", "") == "inet" &&
                                        c.value("table", "") == "filter" &&
                                        c.value("name", "") == "input");
    } else if (item.contains("rule")) {
      const json& r = item["rule"];
      if (r.value("family", "") != "inet" || r.value("table", "") != "filter" ||
          r.value("chain", "") != "input" || !r.contains("comment")) {
        continue;
      }
      // Comments of other origin give nullopt, which equals no string, so foreign rules are never
      // collected for deletion.
      if (CommentProgram(r["comment"].get<std::string>()) == program) {
        listing.Handles.push_back(r.at("handle").get<long>());
      }
    }
  }
  return listing;
}

// nft deletes a rule by its handle, so the commands fit only the ruleset the listing was taken
// from.
json DeleteRules(const Listing& listing) {
  json commands = json::array();
  for (long handle : listing.Handles) {
    json rule = ChainId();
    rule["handle"] = handle;
    commands.push_back({{"delete", {{"rule", rule}}}});
  }
  return commands;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "zvfwinstaller: %s\n", text.c_str());
  return 1;
}

// Runs this program again through pkexec with the same arguments; pkexec's status is ours.
int RunElevated(const std::vector<std::string>& args) {
  const std::string self = ReadLink("/proc/self/exe");
  if (self.empty()) return Fail("cannot find this program's own path");
  std::vector<std::string> argv{"pkexec", self};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // These pointers lead into the strings of argv, which must not change or go away before the
  // spawn.
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "pkexec", nullptr, nullptr, raw.data(), environ) != 0) {
    std::fprintf(stderr, "zvfwinstaller: not root, and pkexec (package pkexec) is not on PATH\n");
    return 127;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    // pkexec itself answers 126 or 127 when authorization is dismissed, refused or fails; other
    // statuses come from the elevated run, which has printed its own message.
    if (WEXITSTATUS(status) != 0 && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) {
      std::fprintf(stderr, "zvfwinstaller: elevation through pkexec failed or was declined\n");
    }
    return WEXITSTATUS(status);
  }
  return Fail("pkexec ended by a signal");
}

int ApplyBatch(const std::string& batch) {
  if (batch.empty()) return 0;
  const RunResult applied = RunProgram({"nft", "-j", "-f", "-"}, batch);
  if (applied.Status != 0) {
    // Only the first line of nft's error is kept, so the failure stays a one-line message.
    const std::string why = applied.Err.substr(0, applied.Err.find('\n'));
    return Fail("nft refused the change: " + why);
  }
  return 0;
}

}  // namespace

std::map<unsigned long, int> ParseSocketTable(std::string_view text, bool tcp) {
  std::map<unsigned long, int> sockets;
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The two queue sizes are joined by a colon into one field, as are the timer and its time.
    // That makes the inode the tenth field although the title line shows more columns.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    // State 0A is LISTEN. UDP has no such state, so a socket without a remote address is taken as
    // one that receives from anyone.
    if (tcp ? state != "0A" : !AllZeroAddress(remote)) continue;
    if (LoopbackOnly(local)) continue;
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    try {
      // The port is hexadecimal and the inode decimal: "1F90" is stored as 8080. A number that
      // does not parse drops just this line.
      sockets[std::stoul(inode)] = static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16));
    } catch (const std::exception&) {
    }
  }
  return sockets;
}

// Works in two passes: first it gathers the socket inodes open in every process running the
// program, then it keeps the table entries with those inodes. Neither source is enough alone, as
// the tables name no process and the descriptor links name no port.
ProgramPorts FindProgramPorts(const std::string& program, const std::string& procRoot) {
  std::set<unsigned long> inodes;
  if (DIR* proc = ::opendir(procRoot.c_str())) {
    while (dirent* entry = ::readdir(proc)) {
      const std::string pid = entry->d_name;
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      // A replaced or deleted executable reads with " (deleted)" and so never matches.
      if (ReadLink(procRoot + "/" + pid + "/exe") != program) continue;
      const std::string fdFolder = procRoot + "/" + pid + "/fd";
      DIR* fds = ::opendir(fdFolder.c_str());
      // The process may have ended since its exe link was read; it is then passed over.
      if (fds == nullptr) continue;
      while (dirent* fd = ::readdir(fds)) {
        const std::string target = ReadLink(fdFolder + "/" + fd->d_name);
        if (target.rfind("socket:[", 0) == 0) {
          try {
            // "socket:[" is 8 characters long and stoul stops at the closing bracket, so
            // "socket:[12345]" gives 12345.
            inodes.insert(std::stoul(target.substr(8)));
          } catch (const std::exception&) {
          }
        }
      }
      ::closedir(fds);
    }
    ::closedir(proc);
  }
  ProgramPorts ports;
  for (const auto& [table, tcp] : {std::pair{"tcp", true}, std::pair{"tcp6", true},
                                   std::pair{"udp", false}, std::pair{"udp6", false}}) {
    for (const auto& [inode, port] :
         ParseSocketTable(ReadWhole(procRoot + "/net/" + table), tcp)) {
      // The IPv4 and IPv6 tables feed the same set, so a port found in both appears once in the
      // rule.
      if (inodes.count(inode) != 0) (tcp ? ports.Tcp : ports.Udp).insert(port);
    }
  }
  return ports;
}

// CommentProgram undoes this: "/opt/a" and "Web" give "zvfw:/opt/a:Web". A change to the format
// here would leave rules already installed unrecognized.
std::string RuleComment(std::string_view program, std::string_view name) {
  return std::string(kCommentPrefix) + std::string(program) + ":" + std::string(name);
}

std::optional<std::string> CommentProgram(std::string_view comment) {
  if (comment.rfind(kCommentPrefix, 0) != 0) return std::nullopt;
  // The name holds no ":", so the program is everything up to the last one.
  const size_t last = comment.rfind(':');
  // The prefix ends in a colon itself. In "zvfw:/opt/a" the last colon is at 4, below the prefix
  // length of 5, so there is no name part and the comment is not ours.
  if (last < kCommentPrefix.size()) return std::nullopt;
  return std::string(comment.substr(kCommentPrefix.size(), last - kCommentPrefix.size()));
}

std::optional<std::string> CheckTexts(std::string_view program, std::string_view name) {
  if (program.empty() || program[0] != '/') return "the program path must be absolute";
  for (const auto& [text, what] : {std::pair{program, "program path"}, std::pair{name, "display name"}}) {
    for (char c : text) {
      // Where char is signed, bytes of multi-byte UTF-8 characters are negative and would pass for
      // control characters without this cast.
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7F) return std::string("the ") + what + " holds a control character";
      // A quote would break the comment in nft's own text listing (and saved rulesets).
      if (c == '"') return std::string("the ") + what + " holds a double quote";
    }
    // nft's JSON carries text only, so bytes that are not UTF-8 could never reach the rule.
    try {
      (void)json(std::string(text)).dump();
    } catch (const json::type_error&) {
      return std::string("the ") + what + " is not UTF-8 text";
    }
  }
  // CommentProgram cuts at the last colon, so "/opt/a" with the name "b:c" would read back as
  // program "/opt/a:b". Colons in the path do no harm.
  if (name.find(':') != std::string_view::npos) return "the display name holds a \":\"";
  // The prefix and the separator take 6 of the 128 bytes, leaving 122 for path and name together.
  if (RuleComment(program, name).size() > kMaxCommentBytes) {
    return "program path and display name are too long for an nftables rule comment (" +
           std::to_string(kMaxCommentBytes) + " bytes with \"zvfw:\" and two \":\")";
  }
  return std::nullopt;
}

// nft carries out the commands in order, so the table must come before the chain and the chain
// before its rules.
std::string InstallBatch(const std::string& rulesetJson, const std::string& program,
                         const std::string& name, const ProgramPorts& ports) {
  const Listing listing = ReadListing(rulesetJson, program);
  json commands = json::array();
  if (!listing.Table) commands.push_back({{"add", {{"table", {{"family", "inet"}, {"name", "filter"}}}}}});
  if (!listing.Chain) {
    // A host without a firewall stays open: the new chain accepts what no rule takes.
    commands.push_back({{"add",
                         {{"chain",
                           {{"family", "inet"}, {"table", "filter"}, {"name", "input"},
                            {"type", "filter"}, {"hook", "input"}, {"prio", 0},
                            {"policy", "accept"}}}}}});
  }
  // Old rules go even if they carry another display name or ports no longer in use, so installing
  // again replaces them.
  for (json& d : DeleteRules(listing)) commands.push_back(std::move(d));
  const std::string comment = RuleComment(program, name);
  // A protocol without ports gets no rule, as its port set would be empty.
  if (!ports.Udp.empty()) commands.push_back(AcceptRule("udp", ports.Udp, comment));
  if (!ports.Tcp.empty()) commands.push_back(AcceptRule("tcp", ports.Tcp, comment));
  return json{{"nftables", commands}}.dump();
}

// Takes away rules only; the table and chain stay, even if an install made them. The empty text
// tells ApplyBatch to succeed without starting nft.
std::string UninstallBatch(const std::string& rulesetJson, const std::string& program) {
  const json commands = DeleteRules(ReadListing(rulesetJson, program));
  return commands.empty() ? "" : json{{"nftables", commands}}.dump();
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input) {
  RunResult result;
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the pipe ends themselves out of the child; only the copies made by dup2 on 0,
  // 1 and 2 survive. A child holding the write end of its own input would never see it end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return result;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (std::string& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = -1;
  // The parent then closes its copies of the child's ends. With out[1] or err[1] still open here,
  // the reads below would never reach end of file.
  const int spawned = ::posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    result.Status = 127;
    result.Err = std::string(argv[0]) + " could not be started";
    return result;
  }
  size_t written = 0;
  if (input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  }
  // Input and both outputs at once, so no pipe can fill up while another is waited on.
  while (true) {
    // poll ignores negative descriptors and reports no events for them, so setting a closed end to
    // -1 takes it out of the loop.
    pollfd p[3] = {{in[1], POLLOUT, 0}, {out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (out[0] < 0 && err[0] < 0) break;
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in[1] >= 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // Closing after the last byte is what tells the child that its input is complete.
      if (n <= 0 || written == input.size()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
    // The tuples hold pointers so that closing a pipe sets out[0] or err[0] itself to -1, which is
    // what ends the loop.
    for (const auto& [index, fd, text] : {std::tuple{1, &out[0], &result.Out},
                                          std::tuple{2, &err[0], &result.Err}}) {
      // POLLHUP can arrive with data still in the pipe, so reading goes on until read returns no
      // more bytes.
      if (*fd >= 0 && (p[index].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[65536];
        const ssize_t n = ::read(*fd, buffer, sizeof buffer);
        if (n > 0) {
          text->append(buffer, static_cast<size_t>(n));
        } else {
          ::close(*fd);
          *fd = -1;
        }
      }
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is reported as shells do: SIGKILL, number 9, gives 137.
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

int InstallerMain(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return kUsageExit;
  }
  const bool install = args[0] == "install";
  // The match is exact, so "INSTALL" or another unknown word does nothing and still counts as
  // success.
  if (!install && args[0] != "uninstall") return 0;
  // Words beyond those needed are ignored, though RunElevated passes them on.
  if (args.size() < (install ? 3u : 2u)) return kUsageExit;
  const std::string program = args[1];
  const std::string name = install ? args[2] : "";
  // Checked before elevation, so unusable text fails without a password prompt. The elevated run
  // comes through here again and repeats the check.
  if (const auto why = CheckTexts(program, name)) return Fail(*why + "; nothing was changed");
  if (::geteuid() != 0) return RunElevated(args);

  ProgramPorts ports;
  if (install) {
    char resolved[PATH_MAX];
    // The exe links in /proc hold resolved paths, so a symbolic link must be resolved to match.
    // The rule comment keeps the path as typed, and uninstall has to be given that same spelling.
    const std::string target = ::realpath(program.c_str(), resolved) != nullptr ? resolved : program;
    ports = FindProgramPorts(target);
    // Stops before nft is started, so rules from an earlier install stay when the program is not
    // running.
    if (ports.Tcp.empty() && ports.Udp.empty()) {
      return Fail(program + " listens on no port now; nothing was changed");
    }
  }
  const RunResult listing = RunProgram({"nft", "-j", "list", "ruleset"});
  if (listing.Status != 0) {
    return Fail("cannot read the nftables ruleset: " + listing.Err.substr(0, listing.Err.find('\n')));
  }
  // Both batch builders parse the listing and may throw before ApplyBatch is called, in which case
  // the ruleset is unchanged.
  try {
    return ApplyBatch(install ? InstallBatch(listing.Out, program, name, ports)
                              : UninstallBatch(listing.Out, program));
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("cannot read nft's listing: ") + e.what());
  }
}

}  // namespace zv::fw
