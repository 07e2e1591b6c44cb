// Both ways of taking a burst of datagrams (one batched call where the system has one, and
// one call per datagram) on real loopback sockets.
#include "net/datagrams.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

namespace portwick::net {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

class DatagramBatchTest : public ::testing::TestWithParam<bool> {
 protected:
  DatagramBatchTest() {
    receiver_.open(udp::v4());
    receiver_.bind({asio::ip::make_address("127.0.0.1"), 0});
    receiver_.non_blocking(true);
    sender_.open(udp::v4());
    sender_.bind({asio::ip::make_address("127.0.0.1"), 0});
  }
  void send(const std::string& bytes) { sender_.send_to(asio::buffer(bytes), receiver_.local_endpoint()); }

  asio::io_context io_;
  udp::socket receiver_{io_};
  udp::socket sender_{io_};
};

TEST_P(DatagramBatchTest, TakesWhatWaitsInTurnsAndMarksTheTooLong) {
  DatagramBatch batch(3, 8, GetParam());
  boost::system::error_code ec;
  EXPECT_EQ(batch.receive(receiver_, ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
  EXPECT_TRUE(batch.drained());

  for (const char* d : {"one", "", "exactly8", "nine byte", "five"}) send(d);
  // Loopback delivers at once: all five wait now.
  ASSERT_EQ(batch.receive(receiver_, ec), 3u) << ec.message();
  EXPECT_FALSE(ec);
  EXPECT_FALSE(batch.drained());
  EXPECT_EQ(batch.data(0), "one");
  EXPECT_EQ(batch.data(1), "");
  EXPECT_EQ(batch.data(2), "exactly8");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(batch.tooLong(i)) << i;
    EXPECT_EQ(batch.sender(i), sender_.local_endpoint()) << i;
  }

  ASSERT_EQ(batch.receive(receiver_, ec), 2u) << ec.message();
  EXPECT_TRUE(batch.tooLong(0));
  EXPECT_EQ(batch.data(0), "nine byt");
  EXPECT_FALSE(batch.tooLong(1));
  EXPECT_EQ(batch.data(1), "five");
  EXPECT_EQ(batch.sender(1), sender_.local_endpoint());

  EXPECT_EQ(batch.receive(receiver_, ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
}

INSTANTIATE_TEST_SUITE_P(Ways, DatagramBatchTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OneByOne" : "Batched"; });

}  // namespace
}  // namespace portwick::net
