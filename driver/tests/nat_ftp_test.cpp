// Active-mode FTP through the NAT: the PORT command's parsing, its rewrite in the segment, the
// sequence and acknowledgement fix-ups that follow, and the data forwarding session it asks for.
#include <gtest/gtest.h>

#include "driver/nat_ftp.h"
#include "driver/tests/checksum_sums.h"
#include "driver/tests/nat_fixture.h"

namespace zv::driver::test {
namespace {

// The span borrows the string's bytes without owning them. Where the caller passes a const char*,
// the string made for the call lives only to the end of that full expression, so the view may be
// parsed there but not kept.
std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Length counts through the CR LF and stops there: "PORT " is 5 bytes, "192,168,0,10,4,1" is 16
// and the line end 2, so 23, with or without a NOOP behind it. The last two numbers are the port's
// high and low byte: 4 * 256 + 1 = 1025. The refused rows cover a missing CR or number, a seventh
// number, a value of 256, four digits and a second space.
TEST(PortCommandTest, ParsesUpToTheCrLfThatIsThere) {
  const struct {
    const char* Text;
    uint32_t Length;  // 0: not a PORT command we rewrite
    uint16_t Port;
  } cases[] = {
      {"PORT 192,168,0,10,4,1\r\n", 23, 1025},
      {"PORT 192,168,0,10,4,1\r\nNOOP\r\n", 23, 1025},
      {"PORT 0,0,0,0,255,255\r\n", 22, 65535},
      {"PORT 192,168,0,10,4,1", 0, 0},
      {"PORT 192,168,0,10,4,1\n", 0, 0},
      {"PORT 192,168,0,10,4\r\n", 0, 0},
      {"PORT 192,168,0,10,4,256\r\n", 0, 0},
      {"PORT 192,168,0,10,4,0001\r\n", 0, 0},
      {"PORT 1,2,3,4,5,\r\n", 0, 0},
      {"PORT 1,2,3,4,5,6,7\r\n", 0, 0},
      {"PORT a,b,c,d,4,1\r\n", 0, 0},
      {"PORT  1,2,3,4,5,6\r\n", 0, 0},
      {"PASV\r\n", 0, 0},
      {"PORT \r\n", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const auto command = ParsePortCommand(Bytes(c.Text));
    // ASSERT, because the next lines read through the optional and a mismatch here would make them
    // meaningless.
    ASSERT_EQ(command.has_value(), c.Length != 0);
    if (!command) continue;
    EXPECT_EQ(command->Length, c.Length);
    EXPECT_EQ(command->ClientPort, c.Port);
  }
}

// Takes the place of the forwarding side and keeps a copy of each accepted session. The name and
// the session are pushed together, so one index fits both vectors, and a refused session leaves no
// entry in either.
class Recorder : public FtpDataForwarding {
 public:
  bool AddFtpDataSession(AdapterBinding& binding, const FtpDataSession& session) override {
    if (Refuse) return false;
    Bindings.push_back(binding.Name());
    Sessions.push_back(session);
    return true;
  }
  bool Refuse = false;
  std::vector<std::string> Bindings;
  std::vector<FtpDataSession> Sessions;
};

class NatFtpTest : public NatFixture {
 protected:
  // The base fixture must be set up first, since the lines after it use Nat. The SYN (flag 0x02)
  // opens the control connection before any command is sent; it carries sequence number 100 and
  // uses up one number, so the host's first data byte is 101, the default in Command.
  void SetUp() override {
    NatFixture::SetUp();
    SetProvider("eth0", kPublic);
    Nat->SetFtpDataForwarding(&Forwarding);
    SendOut("eth0", IpFrame(6, kHost, kServer, Tcp(1024, 21, 0x02, 100)));
  }
  // A segment of the control connection from the host, and what left on the wire.
  std::vector<uint8_t> Command(const std::string& text, uint32_t seq = 101, uint32_t host = 0) {
    // A host of 0 stands for kHost. Flags 0x18 are PSH and ACK, an ordinary data segment. The
    // source port is fixed at 1024, so a test that passes another host has to open that host's
    // connection from port 1024 first.
    return One(SendOut("eth0", IpFrame(6, host ? host : kHost, kServer,
                                       Tcp(1024, 21, 0x18, seq, 5000, text))));
  }
  // Ends at the IP total length rather than at the end of the frame, so Ethernet padding is not
  // taken for text. The start assumes a TCP header of 20 bytes, which holds for what Command sends
  // but not for segments with options.
  static std::string PayloadOf(const std::vector<uint8_t>& f) {
    return {f.begin() + kL4 + 20, f.begin() + kIp + Be16At(f, kIp + 2)};
  }
  Recorder Forwarding;
};

// The public port given out is 40000, written as 156,64 because 156 * 256 + 64 = 40000. The public
// address is shorter than the host's, so the command drops from 23 to 21 bytes and the numbers
// after it must move by 2 in both directions.
TEST_F(NatFtpTest, PortCommandCarriesThePublicAddressAndMovesTheFollowingSequenceNumbers) {
  const auto out = Command("PORT 192,168,0,10,4,1\r\n", 101);
  EXPECT_EQ(PayloadOf(out), "PORT 1,2,3,4,156,64\r\n");
  // The IP header, the TCP header and the shortened text: the total length has to follow the text,
  // or the receiver would read two stale bytes.
  EXPECT_EQ(Be16At(out, kIp + 2), 20 + 20 + 21);
  EXPECT_EQ(out.size(), kL4 + 20 + 21);
  EXPECT_EQ(Be32At(out, kL4 + 4), 101u);  // its own number stays
  EXPECT_TRUE(ChecksumsValid(out));

  ASSERT_EQ(Forwarding.Sessions.size(), 1u);
  const FtpDataSession& s = Forwarding.Sessions[0];
  EXPECT_EQ(Forwarding.Bindings[0], "eth0");
  EXPECT_EQ(s.RemoteAddress, kServer);
  // In active mode the server opens the data connection from port 20 to the port named in the
  // command. Ports in the session are in network byte order, hence ntohs.
  EXPECT_EQ(ntohs(s.RemotePort), 20);
  EXPECT_EQ(s.PublicAddress, kPublic);
  EXPECT_EQ(ntohs(s.PublicPort), 40000);
  EXPECT_EQ(s.Protocol, 6);
  EXPECT_EQ(s.RedirectAddress, kHost);
  EXPECT_EQ(ntohs(s.RedirectPort), 1025);

  // The host numbers the next segment after the 23 bytes it sent; the server saw 21.
  const auto next = Command("LIST\r\n", 101 + 23);
  EXPECT_EQ(Be32At(next, kL4 + 4), 101u + 21);
  EXPECT_TRUE(ChecksumsValid(next));
  // The server acknowledges the 21 bytes of the PORT and the 6 of LIST, 128 in its numbering. The
  // host counts 23 + 6 and has to see 130, or it would take its last 2 bytes as lost.
  const auto ack = One(Receive(Eth0, FromWan(6, kServer, kPublic, Tcp(21, 50000, 0x10, 5000,
                                                                      101 + 21 + 6))));
  EXPECT_EQ(Be32At(ack, kL4 + 8), 101u + 23 + 6);
  EXPECT_TRUE(ChecksumsValid(ack));
}

// The shift belongs to a place in the sequence space, not to the connection as a whole. After the
// second PORT the total is 4, yet the LIST at 124 sent once more must still leave as 122, moved by
// the first PORT alone. Host numbers run 101, 124, 130, 153 and wire numbers 101, 122, 128, 149.
TEST_F(NatFtpTest, RetransmittedSegmentsKeepTheNumbersTheServerSaw) {
  // Each PORT shrinks by 2 bytes; the host sends the same bytes again when it hears no ack.
  const std::string port = "PORT 192,168,0,10,4,1\r\n";  // 23 bytes, 21 on the wire
  const struct {
    const char* Name;
    std::string Text;
    uint32_t Seq;         // as the host numbered it
    const char* Payload;  // what left
    uint32_t WireSeq;     // and under which number
  } segments[] = {
      {"first PORT", port, 101, "PORT 1,2,3,4,156,64\r\n", 101},
      {"LIST after it", "LIST\r\n", 124, "LIST\r\n", 122},
      {"the PORT again", port, 101, "PORT 1,2,3,4,156,64\r\n", 101},
      {"LIST again", "LIST\r\n", 124, "LIST\r\n", 122},
      {"second PORT", port, 130, "PORT 1,2,3,4,156,65\r\n", 128},
      {"first LIST once more", "LIST\r\n", 124, "LIST\r\n", 122},
      {"second PORT again", port, 130, "PORT 1,2,3,4,156,65\r\n", 128},
      {"QUIT", "QUIT\r\n", 153, "QUIT\r\n", 149},
  };
  for (const auto& s : segments) {
    SCOPED_TRACE(s.Name);
    const auto out = Command(s.Text, s.Seq);
    // A repeated PORT must carry the same public port as its first copy, since the server may have
    // acted on that one already.
    EXPECT_EQ(PayloadOf(out), s.Payload);
    EXPECT_EQ(Be32At(out, kL4 + 4), s.WireSeq);
    EXPECT_TRUE(ChecksumsValid(out));
  }
  // One data session per command, not per copy of it.
  ASSERT_EQ(Forwarding.Sessions.size(), 2u);
  EXPECT_EQ(ntohs(Forwarding.Sessions[1].PublicPort), 40001);

  // The server's acknowledgements, turned back into the host's numbering.
  const struct {
    // The shift is chosen by where the acknowledged byte lies. 122 and 128 come after the first
    // PORT only and gain 2; 128 is also where the second PORT starts, which does not count yet.
    // 149 and 155 lie behind both and gain 4.
    uint32_t Ack, Expected;
  } acks[] = {{122, 124}, {128, 130}, {149, 153}, {155, 159}};
  for (const auto& a : acks) {
    SCOPED_TRACE(a.Ack);
    const auto in =
        One(Receive(Eth0, FromWan(6, kServer, kPublic, Tcp(21, 50000, 0x10, 5000, a.Ack))));
    EXPECT_EQ(Be32At(in, kL4 + 8), a.Expected);
    EXPECT_TRUE(ChecksumsValid(in));
  }
}

TEST_F(NatFtpTest, SelectiveAcknowledgementsAreTurnedBackLikeTheAcknowledgement) {
  ASSERT_EQ(PayloadOf(Command("PORT 192,168,0,10,4,1\r\n", 101)), "PORT 1,2,3,4,156,64\r\n");
  // An acknowledgement from the server with the given TCP options.
  const auto ackWith = [&](std::vector<uint8_t> options) {
    // 122 acknowledges exactly the rewritten PORT, 101 + 21, and so has to reach the host as 124
    // whatever the options hold.
    auto segment = Tcp(21, 50000, 0x10, 5000, 122);
    segment.insert(segment.begin() + 20, options.begin(), options.end());
    // The upper four bits of byte 12 give the header length in 32-bit words, so the options must
    // come in multiples of 4 bytes. The 20 bytes of the SACK case make 40 / 4 = 10 words.
    segment[12] = static_cast<uint8_t>((20 + options.size()) / 4 << 4);
    return One(Receive(Eth0, FromWan(6, kServer, kPublic, segment)));
  };
  // One SACK block: the left and the right edge, 32 bits each in network byte order, written as
  // two halves.
  const auto block = [](uint32_t left, uint32_t right) {
    std::vector<uint8_t> b(8);
    WriteBe16(b.data(), static_cast<uint16_t>(left >> 16));
    WriteBe16(b.data() + 2, static_cast<uint16_t>(left));
    WriteBe16(b.data() + 4, static_cast<uint16_t>(right >> 16));
    WriteBe16(b.data() + 6, static_cast<uint16_t>(right));
    return b;
  };
  // Two no-ops, then SACK (kind 5) with two blocks past the rewritten command.
  std::vector<uint8_t> sack = {1, 1, 5, 18};
  for (const auto& b : {block(132, 142), block(150, 160)}) sack.insert(sack.end(), b.begin(), b.end());
  const auto in = ackWith(sack);
  EXPECT_EQ(Be32At(in, kL4 + 8), 124u);
  // Each edge lies past the command and gains the same 2 as the acknowledgement. If the edges
  // stayed behind, the host would be told of ranges that do not match its own numbering.
  const uint32_t expected[] = {134, 144, 152, 162};
  // The first edge is at 24: 20 bytes of fixed header, two no-ops, then the option's kind and
  // length bytes.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(Be32At(in, kL4 + 24 + 4 * i), expected[i]) << i;
  EXPECT_TRUE(ChecksumsValid(in));

  // Options that claim more than the header holds are left alone, as is what follows them.
  const struct {
    const char* Name;
    // A SACK length must be 2 plus a multiple of 8 and must end within the header. Here 18 is
    // claimed with 12 bytes there, 6 holds half a block, and the last row ends right after the
    // kind byte. A length of 0 would keep a walk over the options on the same spot, so the walk
    // has to end there, and the well-formed SACK behind it stays unchanged.
    std::vector<uint8_t> Options;
  } odd[] = {
      {"sack longer than the header", {5, 18, 0, 0, 0, 132, 0, 0, 0, 142, 1, 1}},
      {"option of length 0", {8, 0, 5, 10, 0, 0, 0, 132, 0, 0, 0, 142}},
      {"sack with half a block", {5, 6, 0, 0, 0, 132, 1, 1}},
      {"length byte missing", {1, 1, 1, 5}},
  };
  for (const auto& c : odd) {
    SCOPED_TRACE(c.Name);
    const auto left = ackWith(c.Options);
    // A bad option does not stop the acknowledgement field itself from being turned back.
    EXPECT_EQ(Be32At(left, kL4 + 8), 124u);
    EXPECT_EQ(std::vector<uint8_t>(left.begin() + kL4 + 20, left.begin() + kL4 + 20 + c.Options.size()),
              c.Options);
    EXPECT_TRUE(ChecksumsValid(left));
  }
}

// The rewritten command moves the bytes after it (by an even or an odd count), and the segments
// after it and the server's acknowledgements are renumbered: each leaves exactly as right or as
// wrong as it came.
TEST_F(NatFtpTest, RewrittenAndRenumberedSegmentsKeepTheirChecksumsRightOrWrong) {
  // The two hosts give commands that shrink by 2 and by 3 bytes. An odd move puts every later byte
  // into the other half of its 16-bit word, which changes what it adds to the checksum, so an
  // update that handles only even moves would fail on the second host.
  const struct {
    uint32_t Host;
    std::string Port;  // 2 or 3 bytes longer than "PORT 1,2,3,4,156,6x\r\n"
  } hosts[] = {{kHost, "PORT 192,168,0,10,4,1\r\nNOOP\r\n"},
               {Ip(192, 168, 0, 100), "PORT 192,168,0,100,4,1\r\nNOOP\r\n"}};
  uint16_t sourcePort = 1024;
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.Port.size());
    // Relies on public ports being given out in order from 50000: source port 1024 gets 50000,
    // 1025 gets 50001.
    const uint16_t publicPort = static_cast<uint16_t>(50000 + sourcePort - 1024);
    SendOut("eth0", IpFrame(6, h.Host, kServer, Tcp(sourcePort, 21, 0x02, 100)));
    const auto segment = [&](uint32_t seq, const std::string& text) {
      return IpFrame(6, h.Host, kServer, Tcp(sourcePort, 21, 0x18, seq, 5000, text));
    };
    const auto port = segment(101, h.Port);
    const uint32_t next = 101 + static_cast<uint32_t>(h.Port.size());
    // 27 is the text after the rewrite, 21 bytes of PORT and 6 of NOOP. The host's texts are 29
    // and 30 bytes, so shrink is 2 and 3.
    const uint32_t shrink = static_cast<uint32_t>(h.Port.size()) - 27;
    // Order counts: the first row is the one that gets the command rewritten for the first time,
    // with a wrong checksum, and the rows after it are retransmissions or depend on its shift.
    // Offsets kL4 + 16 and + 17 are the TCP checksum, kIp + 10 is the start of the IP one, and the
    // third byte from the end lies in the NOOP text.
    const struct {
      const char* Name;
      std::vector<uint8_t> Frame;
      bool FromHost;
    } cases[] = {
        {"PORT, checksum off", sums::Spoiled(port, kL4 + 17), true},
        {"PORT again, right", port, true},
        {"PORT again, data after the command damaged", sums::Spoiled(port, port.size() - 3), true},
        {"PORT again, ip checksum off", sums::Spoiled(port, kIp + 10), true},
        {"next segment, checksum off", sums::Spoiled(segment(next, "LIST\r\n"), kL4 + 16), true},
        {"acknowledgement, checksum off",
         sums::Spoiled(FromWan(6, kServer, kPublic, Tcp(21, publicPort, 0x10, 5000, next - shrink + 6)),
                       kL4 + 17),
         false},
        {"acknowledgement with a SACK block, data damaged", [&] {
           auto s = Tcp(21, publicPort, 0x10, 5000, next - shrink, "x");
           const std::vector<uint8_t> sack = {1, 1, 5, 10, 0, 0, 0, 200, 0, 0, 0, 210};
           s.insert(s.begin() + 20, sack.begin(), sack.end());
           // 20 bytes plus 12 of options are 32, or 8 words, so the only data byte, "x", sits at
           // kL4 + 32, the one spoiled below.
           s[12] = 0x80;
           return sums::Spoiled(FromWan(6, kServer, kPublic, s), kL4 + 32);
         }(), false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Name);
      const auto left = One(c.FromHost ? SendOut("eth0", c.Frame) : Receive(Eth0, c.Frame));
      // Comparing the sums a receiver would take, not just valid or invalid, shows that the error
      // itself is carried over. A checksum computed afresh would turn damaged data into a segment
      // the receiver accepts.
      EXPECT_EQ(sums::SumsOf(left), sums::SumsOf(c.Frame));
      if (!c.FromHost) {
        EXPECT_EQ(AddrAt(left, kIp + 16), h.Host);
        EXPECT_EQ(Be32At(left, kL4 + 8), Be32At(c.Frame, kL4 + 8) + shrink);
      } else if (Be32At(c.Frame, kL4 + 4) == 101) {
        EXPECT_EQ(PayloadOf(left).substr(0, 13), "PORT 1,2,3,4,");
      } else {
        EXPECT_EQ(Be32At(left, kL4 + 4), next - shrink);
      }
    }
    ++sourcePort;
  }
}

// The command grows from 19 to 29 bytes, so the later numbers go up instead of down: the host's
// 126 leaves as 136. The NOOP behind the command has to move back by 10 bytes without being
// overwritten.
TEST_F(NatFtpTest, ALongerPublicAddressGrowsTheSegment) {
  const uint32_t host = Ip(10, 0, 0, 1);
  SetProvider("eth0", Ip(203, 113, 200, 100));
  // The fixture's SYN came from kHost, so this host needs a connection of its own, opened after
  // the new public address is set.
  SendOut("eth0", IpFrame(6, host, kServer, Tcp(1024, 21, 0x02, 100)));
  const auto out = Command("PORT 10,0,0,1,4,1\r\nNOOP\r\n", 101, host);
  EXPECT_EQ(PayloadOf(out), "PORT 203,113,200,100,156,64\r\nNOOP\r\n");
  EXPECT_EQ(Be32At(out, kL4 + 4), 101u);
  EXPECT_TRUE(ChecksumsValid(out));
  const auto next = Command("LIST\r\n", 101 + 25, host);
  EXPECT_EQ(Be32At(next, kL4 + 4), 101u + 25 + 10);
}

TEST_F(NatFtpTest, CommandsLeftAsTheyAre) {
  // Padding that brings the frame to the largest size: a longer text would not fit.
  const uint32_t host = Ip(10, 0, 0, 1);
  SetProvider("eth0", Ip(203, 113, 200, 100));
  SendOut("eth0", IpFrame(6, host, kServer, Tcp(1024, 21, 0x02, 100)));
  // 19 bytes of command and 1441 of filler make 1460, which with 40 bytes of headers fills a
  // 1500-byte datagram. The rewrite would need 10 bytes more.
  const std::string tooLong = "PORT 10,0,0,1,4,1\r\n" + std::string(1460 - 19, 'x');
  const struct {
    const char* Name;
    std::string Text;
  } cases[] = {
      {"no room in the frame", tooLong},
      {"cannot be parsed", "PORT 10,0,0,1,4\r\n"},
      {"no CR LF", "PORT 10,0,0,1,4,1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // All rows can use sequence number 101 because a command left alone records no shift; the
    // number stays 101 each time.
    const auto out = Command(c.Text, 101, host);
    EXPECT_EQ(PayloadOf(out), c.Text);
    EXPECT_EQ(Be32At(out, kL4 + 4), 101u);
    EXPECT_TRUE(ChecksumsValid(out));
  }
  EXPECT_TRUE(Forwarding.Sessions.empty());
}

TEST_F(NatFtpTest, ACommandInAFragmentIsLeftAsItIs) {
  // A new length would tear the first fragment from the rest of its datagram.
  const std::string command = "PORT 192,168,0,10,4,1\r\n";
  auto first = IpFrame(6, kHost, kServer, Tcp(1024, 21, 0x18, 101, 5000, command));
  WriteBe16(first.data() + kIp + 6, 0x2000);  // more fragments, offset 0
  // The flags word was changed after the frame was built. The checksum field is part of the header
  // it covers, so it has to be zero while the new sum is taken.
  WriteBe16(first.data() + kIp + 10, 0);
  WriteBe16(first.data() + kIp + 10, static_cast<uint16_t>(~Folded(Sum(first.data() + kIp, 20))));
  const auto out = One(SendOut("eth0", first));
  EXPECT_EQ(PayloadOf(out), command);
  EXPECT_EQ(Be16At(out, kIp + 2), Be16At(first, kIp + 2));
  EXPECT_TRUE(Forwarding.Sessions.empty());
  // The whole command in one piece afterwards is rewritten as ever.
  EXPECT_EQ(PayloadOf(Command(command, 101)), "PORT 1,2,3,4,156,64\r\n");
}

// Each command gets a new sequence number, because a repeated one would count as a retransmission
// and take no further port. Starting at 40000, kSlots commands use the range up to 41999.
TEST_F(NatFtpTest, AFullDataPortRangeLeavesTheCommandAndAReleasedPortIsUsedAgain) {
  const std::string command = "PORT 192,168,0,10,4,1\r\n";
  uint32_t seq = 101;
  for (uint32_t i = 0; i < FtpDataPorts::kSlots; ++i) {
    ASSERT_NE(PayloadOf(Command(command, seq)), command);
    seq += 23;
  }
  EXPECT_EQ(ntohs(Forwarding.Sessions.back().PublicPort), 41999);
  // With no port left the command goes out as the host wrote it, and no session is asked for.
  const auto full = Command(command, seq);
  EXPECT_EQ(PayloadOf(full), command);
  EXPECT_EQ(Forwarding.Sessions.size(), FtpDataPorts::kSlots);

  Nat->ReleaseFtpDataPort(40005);
  // 156 * 256 + 69 = 40005, the port just released and the only free one. The sequence number
  // moves on by 23 because the command that found the range full took up numbers too.
  EXPECT_EQ(PayloadOf(Command(command, seq + 23)), "PORT 1,2,3,4,156,69\r\n");
}

// Both loops run once more than there are slots. If a refused session, or a missing forwarding
// object, kept its port, the last command would find the range full and come out unchanged, which
// the ASSERT_NE would catch.
TEST_F(NatFtpTest, WithoutADataSessionThePortIsGivenStraightBack) {
  const std::string command = "PORT 192,168,0,10,4,1\r\n";
  Forwarding.Refuse = true;
  uint32_t seq = 101;
  for (uint32_t i = 0; i <= FtpDataPorts::kSlots; ++i, seq += 23)
    ASSERT_NE(PayloadOf(Command(command, seq)), command);
  Nat->SetFtpDataForwarding(nullptr);
  for (uint32_t i = 0; i <= FtpDataPorts::kSlots; ++i, seq += 23)
    ASSERT_NE(PayloadOf(Command(command, seq)), command);
}

}  // namespace
}  // namespace zv::driver::test
