#include <cstdint>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <tavrin_control_client/sync/waiters.hpp>

namespace tcc = tavrin_control_client;

// Parked waits leave their list from the front (a FIFO hand-over), by id
// (a cancelled wait) or all at once, with more arriving meanwhile. Whatever
// the mix, and across the point where the list drops what it handed over
// from the front, the ones left keep their arrival order.
TEST(WaiterList, KeepsArrivalOrderHoweverEntriesLeave) {
  boost::asio::io_context io;
  tcc::sync_detail::WaiterList<> list;
  std::vector<int> completed, expected;
  std::vector<std::uint64_t> ids;
  auto add = [&](int tag) {
    ids.push_back(list.add(boost::asio::bind_executor(
        io.get_executor(), [&completed, tag](boost::system::error_code) { completed.push_back(tag); })));
  };
  auto front = [&](int tag) {
    auto e = list.take_front();
    ASSERT_TRUE(e);
    std::move(*e).complete({});
    expected.push_back(tag);
  };
  auto by_id = [&](int tag) {
    auto e = list.take(ids[tag]);
    ASSERT_TRUE(e);
    std::move(*e).complete({});
    expected.push_back(tag);
  };

  for (int i = 0; i < 100; ++i) add(i);
  for (int i = 0; i < 40; ++i) front(i);
  for (int i : {41, 70, 99}) by_id(i);
  EXPECT_FALSE(list.take(ids[10])) << "an entry already handed over";
  EXPECT_FALSE(list.take(ids[70])) << "an entry already cancelled";
  EXPECT_EQ(list.size(), 57u);

  for (int i = 100; i < 110; ++i) add(i);
  front(40);
  for (int i = 42; i < 70; ++i) front(i);
  by_id(105);
  EXPECT_EQ(list.size(), 37u);

  auto rest = list.take_all();
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(list.take_front());
  for (auto& e : rest) std::move(e).complete({});
  for (int i = 71; i < 99; ++i) expected.push_back(i);
  for (int i = 100; i < 110; ++i)
    if (i != 105) expected.push_back(i);

  // Emptied, the list takes new waits as before.
  add(200);
  front(200);
  EXPECT_TRUE(list.empty());

  io.run();
  EXPECT_EQ(completed, expected);
}
