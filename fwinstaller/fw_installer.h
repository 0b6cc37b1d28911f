// zvfwinstaller: opens and closes the ports a program listens on in the host's nftables
// firewall. "install P N" puts one accept rule per protocol (TCP, UDP) for P's ports at the head
// of chain "input" of table "inet filter", commented "zvfw:P:N"; "uninstall P" removes every rule
// whose comment names exactly P. Not root: the program runs itself again through pkexec.
//
// nft is started by argument vector and spoken to in JSON on its standard input, so paths and
// names stay data. One JSON batch per command: a change applies whole or not at all.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zv::fw {

// Exit status of a command line with too few words (and of none at all).
inline constexpr int kUsageExit = 255;
// The longest rule comment nft keeps.
inline constexpr size_t kMaxCommentBytes = 128;
inline constexpr std::string_view kCommentPrefix = "zvfw:";

struct ProgramPorts {
  std::set<int> Tcp;  // listening
  std::set<int> Udp;  // bound, no remote address
};

// Socket inode -> local port of a /proc/net/{tcp,tcp6,udp,udp6} table: TCP sockets in LISTEN
// state, UDP sockets whose remote address is zero; only those other machines can reach (a socket
// bound to a loopback address, 127.0.0.0/8 or ::1, is left out; the any address counts).
std::map<unsigned long, int> ParseSocketTable(std::string_view text, bool tcp);
// The ports of every process whose executable is `program` (an absolute, resolved path), as
// ParseSocketTable keeps them.
ProgramPorts FindProgramPorts(const std::string& program, const std::string& procRoot = "/proc");

std::string RuleComment(std::string_view program, std::string_view name);
// The program of a rule comment; nothing for a comment that is not ours.
std::optional<std::string> CommentProgram(std::string_view comment);
// Why the program path or display name cannot be used; nothing when they can.
std::optional<std::string> CheckTexts(std::string_view program, std::string_view name);

// The JSON batches for `nft -j -f -`, from the JSON listing of the ruleset. Nothing to do
// (uninstall of a program without rules) gives an empty text.
std::string InstallBatch(const std::string& rulesetJson, const std::string& program,
                         const std::string& name, const ProgramPorts& ports);
std::string UninstallBatch(const std::string& rulesetJson, const std::string& program);

struct RunResult {
  int Status = -1;  // exit status; 127 when the program could not be started
  std::string Out;
  std::string Err;
};
// Runs argv[0] (found on PATH) with `input` on its standard input and waits for it.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "");

// The whole program; returns the exit status.
int InstallerMain(const std::vector<std::string>& args);

}  // namespace zv::fw
