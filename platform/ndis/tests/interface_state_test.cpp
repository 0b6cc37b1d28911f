// The state file of a bound interface: what is written reads back whole, neighbour entries
// included; a file written before neighbours were kept still reads; a damaged one is refused.
#include "platform/ndis/interface_config.h"

#include <gtest/gtest.h>

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace zv::platform::ndis {
namespace {

// An rtnetlink message of TYPE: its fixed part of bodySize bytes (zero but the family at its
// start) and one 4-byte attribute of ATTRIBUTE.
std::vector<uint8_t> Message(uint16_t type, size_t bodySize, uint8_t family, uint16_t attribute,
                             uint32_t value) {
  std::vector<uint8_t> m(NLMSG_SPACE(bodySize) + RTA_SPACE(4));
  auto* header = reinterpret_cast<nlmsghdr*>(m.data());
  header->nlmsg_len = static_cast<uint32_t>(m.size());
  header->nlmsg_type = type;
  static_cast<uint8_t*>(NLMSG_DATA(header))[0] = family;
  auto* a = reinterpret_cast<rtattr*>(m.data() + NLMSG_SPACE(bodySize));
  a->rta_type = attribute;
  a->rta_len = RTA_LENGTH(4);
  std::memcpy(RTA_DATA(a), &value, 4);
  return m;
}

class InterfaceState : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/zv_state_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    Folder = folder;
    Saved.Name = "rm0";
    Saved.Mac = {2, 0, 0, 0, 0, 7};
    Saved.Flags = 0x1003;
    Saved.DisableIpv6 = "0";
    auto& config = Saved.Config;
    config.Addresses.push_back(Message(RTM_NEWADDR, sizeof(ifaddrmsg), AF_INET, IFA_LOCAL, 1));
    config.Routes.push_back(Message(RTM_NEWROUTE, sizeof(rtmsg), AF_INET, RTA_GATEWAY, 2));
    config.Neighbours.push_back(Message(RTM_NEWNEIGH, sizeof(ndmsg), AF_INET, NDA_DST, 3));
    config.Neighbours.push_back(Message(RTM_NEWNEIGH, sizeof(ndmsg), AF_INET6, NDA_DST, 4));
    Saved.Offloads.Requested = {0x11, 0x22};
  }
  void TearDown() override { std::filesystem::remove_all(Folder); }

  std::string Path() const { return Folder + "/rm0.state"; }
  // The file cut to its first `size` bytes.
  void Cut(uintmax_t size) const { std::filesystem::resize_file(Path(), size); }

  std::string Folder;
  SavedInterface Saved;
};

TEST_F(InterfaceState, ReadsBackWhatWasWritten) {
  std::string error;
  ASSERT_TRUE(WriteInterfaceState(Folder, Saved, error)) << error;
  const auto read = ReadInterfaceState(Folder, "rm0");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Mac, Saved.Mac);
  EXPECT_EQ(read->Flags, Saved.Flags);
  EXPECT_EQ(read->Config.Addresses, Saved.Config.Addresses);
  EXPECT_EQ(read->Config.Routes, Saved.Config.Routes);
  EXPECT_EQ(read->Config.Neighbours, Saved.Config.Neighbours);
  EXPECT_EQ(read->Offloads.Requested, Saved.Offloads.Requested);
  EXPECT_TRUE(read->Config.HasIpv6());
}

TEST_F(InterfaceState, AFileOfAnEarlierVersionReadsWithoutNeighbours) {
  const auto neighbours = Saved.Config.Neighbours;
  Saved.Config.Neighbours.clear();
  std::string error;
  ASSERT_TRUE(WriteInterfaceState(Folder, Saved, error)) << error;
  // The file as a writer without neighbours left it: it ended after the offloads.
  const uintmax_t earlier = std::filesystem::file_size(Path()) - 4;
  Saved.Config.Neighbours = neighbours;
  ASSERT_TRUE(WriteInterfaceState(Folder, Saved, error)) << error;
  Cut(earlier);
  const auto read = ReadInterfaceState(Folder, "rm0");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Config.Routes, Saved.Config.Routes);
  EXPECT_EQ(read->Offloads.Requested, Saved.Offloads.Requested);
  EXPECT_TRUE(read->Config.Neighbours.empty());
}

TEST_F(InterfaceState, ADamagedNeighbourListIsRefused) {
  std::string error;
  ASSERT_TRUE(WriteInterfaceState(Folder, Saved, error)) << error;
  Cut(std::filesystem::file_size(Path()) - 3);
  EXPECT_FALSE(ReadInterfaceState(Folder, "rm0"));
  // A neighbour list holding a route is no neighbour list.
  Saved.Config.Neighbours.push_back(Saved.Config.Routes[0]);
  ASSERT_TRUE(WriteInterfaceState(Folder, Saved, error)) << error;
  EXPECT_FALSE(ReadInterfaceState(Folder, "rm0"));
}

}  // namespace
}  // namespace zv::platform::ndis
