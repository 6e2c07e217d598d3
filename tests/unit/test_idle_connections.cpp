#include "front_door/idle_connections.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace {

struct Waiter : IdleConnections::Link {
    explicit Waiter(int id_) : id{id_} {}
    int id;
};

// Every wait that has passed, in the order they come due.
std::vector<int> due(IdleConnections& idle, uint64_t now) {
    std::vector<int> ids;
    while (IdleConnections::Link* link = idle.TakeDue(now))
        ids.push_back(static_cast<Waiter*>(link)->id);
    return ids;
}

// A wait started again goes behind the others; one stopped, from any place, never comes due.
TEST(IdleConnections, WaitsComeDueInTheOrderTheyLastBegan) {
    IdleConnections idle;
    Waiter a{1}, b{2}, c{3}, d{4};
    EXPECT_TRUE(idle.Wait(a, 100)) << "the first wait sets the timer";
    EXPECT_FALSE(idle.Wait(b, 110));
    EXPECT_FALSE(idle.Wait(c, 120));
    EXPECT_FALSE(idle.Wait(d, 130));
    EXPECT_FALSE(idle.Wait(a, 140));  // again: now the last
    EXPECT_FALSE(idle.Stop(c));       // from the middle
    EXPECT_EQ(idle.next_deadline(), 110u);
    EXPECT_EQ(due(idle, 109), std::vector<int>{});
    EXPECT_EQ(due(idle, 130), (std::vector<int>{2, 4}));
    EXPECT_FALSE(idle.Stop(c)) << "a link that does not wait stops harmlessly";
    EXPECT_EQ(idle.next_deadline(), 140u);
    EXPECT_TRUE(idle.Stop(a)) << "the last one stopped";
    EXPECT_TRUE(idle.empty());
    EXPECT_EQ(due(idle, 1000), std::vector<int>{});
    EXPECT_TRUE(idle.Wait(b, 200)) << "the list works again once empty";
    EXPECT_EQ(due(idle, 200), std::vector<int>{2});
}

}  // namespace
