// A printer GoogleTest does not find (wrong namespace, header not included) fails silently:
// it falls back to raw bytes. These pin that each one is found, also inside std::optional.
#include "support/enum_printing.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace kestravo_core {
namespace {

TEST(EnumPrinting, EachComparedEnumPrintsItsName) {
    using ::testing::PrintToString;
    EXPECT_EQ(PrintToString(tracing::Level::Warn), "Warn");
    EXPECT_EQ(PrintToString(config::ConfigError::Kind::unsupported_extension),
              "unsupported_extension");
    EXPECT_EQ(PrintToString(protocol::ReplyKind::Tag::EchoedText), "EchoedText");
    EXPECT_EQ(PrintToString(std::optional(protocol::ReadField::SshPort)), "(SSH_PORT)");
    EXPECT_EQ(PrintToString(std::optional(protocol::RecorderCommand::Start)), "(STARTRECORDING)");
    EXPECT_EQ(PrintToString(std::optional(protocol::Register::SystemName)), "(SYSTEMNAME)");
    EXPECT_EQ(PrintToString(protocol::SettingField::Rtmp2Url), "RTMP_2_URL");
    EXPECT_EQ(PrintToString(devices::DeviceError::Kind::Cold), "Cold");
    EXPECT_EQ(PrintToString(std::optional(devices::ConnectError::Kind::TimedOut)), "(TimedOut)");
    EXPECT_EQ(PrintToString(devices::ExchangeError::Kind::ChannelClosed), "ChannelClosed");
    EXPECT_EQ(PrintToString(devices::DisabledReason::RepeatedRefusals), "RepeatedRefusals");
    EXPECT_EQ(PrintToString(devices::transport::Progress::Kind::WouldBlock), "WouldBlock");
    EXPECT_EQ(PrintToString(devices::transport::WaitOutcome::PeerGone), "PeerGone");
}

}  // namespace
}  // namespace kestravo_core
