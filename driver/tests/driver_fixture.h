// The driver between an in-memory "TCPIP" protocol and in-memory adapters.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "driver/zvndis.h"
#include "driver/tests/frames.h"
#include "platform/ndis/memory_backend.h"

namespace zv::driver::test {

using platform::ndis::MemoryAdapter;
using platform::ndis::MemoryProtocol;
using platform::ndis::NdisMedium;

// Puts a driver between an in-memory protocol and two in-memory adapters and sends it commands by
// direct call. Run and Eth0Handle need StartDriver first, since Driver is null until then. Tests
// pack input words with U32s, pass them to Run and read its answer with U32At, while frames enter
// through the adapters or Tcpip.
class DriverFixture : public ::testing::Test {
 protected:
  void StartDriver(DriverParameters parameters = {}, TranslationStages* stages = nullptr) {
    Driver = std::make_unique<ZvNdis>(Layer, parameters, stages);
    // The clock reads Now on each call, so a test moves the driver's time by changing that field.
    Driver->SetClock([this] { return Now; });
    Driver->Start(false);
    Layer.AddMiniport(Eth0);
    Layer.AddMiniport(TokenRing);
    Layer.RegisterProtocol(Tcpip);
    ASSERT_TRUE(Tcpip.Open(Layer, "eth0"));
  }
  void TearDown() override {
    Layer.DeregisterProtocol(Tcpip);
    Layer.RemoveMiniport(Eth0);
    Layer.RemoveMiniport(TokenRing);
  }

  // The handle of the first listed adapter.
  uint32_t Eth0Handle() const {
    for (const auto& hook : Driver->Hooks())
      for (const auto& binding : hook->Bindings())
        if (binding->Name() == "eth0") return binding->Handle();
    return 0;
  }

  // Runs a command synchronously; returns the status and fills output.
  uint32_t Run(uint32_t code, const std::vector<uint8_t>& input, uint32_t outputLength,
               std::vector<uint8_t>* output = nullptr,
               std::shared_ptr<platform::ndis::NdisEvent> event = nullptr) {
    uint32_t status = 0xFFFFFFFF;
    DeviceCommand command;
    command.Code = code;
    command.Input = input;
    command.OutputLength = outputLength;
    command.Event = std::move(event);
    std::vector<uint8_t> answer;
    // The callback writes to this call's locals by reference, so the command has to complete
    // before DeviceControl returns. Without a completion, status would stay 0xFFFFFFFF.
    Driver->DeviceControl(std::move(command), [&](uint32_t s, std::span<const uint8_t> out) {
      status = s;
      answer.assign(out.begin(), out.end());
    });
    if (output) *output = answer;
    if (status != ndisapi::STATUS_SUCCESS) {
      EXPECT_TRUE(answer.empty());
    }
    return status;
  }

  static std::vector<uint8_t> U32s(std::initializer_list<uint32_t> words) {
    // Words keep the host's byte order: {1, 2} gives eight bytes, with the 2 at offset 4.
    std::vector<uint8_t> bytes(words.size() * 4);
    size_t at = 0;
    for (uint32_t w : words) {
      std::memcpy(bytes.data() + at, &w, 4);
      at += 4;
    }
    return bytes;
  }
  static uint32_t U32At(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  }

  platform::ndis::NdisLayer Layer;
  MemoryAdapter Eth0{"eth0", NdisMedium::Medium802_3, {2, 0, 0, 0, 0, 1}, 1500};
  MemoryAdapter TokenRing{"tr0", NdisMedium::Medium802_5, {2, 0, 0, 0, 0, 9}, 4000};
  MemoryProtocol Tcpip{"TCPIP"};
  uint32_t Now = 1000;
  // Declared last so that it is destroyed first, while the Layer it was built on still exists.
  std::unique_ptr<ZvNdis> Driver;
};

}  // namespace zv::driver::test
