#include "tracker_core/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>

namespace tracker_core {
namespace {

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Two fresh descriptors (the ends of a pipe).
std::array<int, 2> two_descriptors() {
    std::array<int, 2> fds{-1, -1};
    EXPECT_EQ(::pipe(fds.data()), 0);
    return fds;
}

TEST(UniqueFd, ClosesWhatItHoldsExactlyOnceAndNothingItGaveUp) {
    const auto [a, b] = two_descriptors();
    {
        UniqueFd first(a);
        UniqueFd second(b);
        UniqueFd moved(std::move(first));
        EXPECT_EQ(first.get(), -1);
        EXPECT_EQ(moved.get(), a);
        moved = std::move(second);  // closes `a`, takes `b`
        EXPECT_FALSE(is_open(a));
        EXPECT_TRUE(is_open(b));
        EXPECT_EQ(moved.release(), b);
        EXPECT_EQ(moved.get(), -1);
    }
    EXPECT_TRUE(is_open(b));  // released: the caller closes it
    ::close(b);

    const auto [c, d] = two_descriptors();
    {
        UniqueFd held(c);
        held.reset();
        EXPECT_FALSE(is_open(c));
        UniqueFd last(d);
    }
    EXPECT_FALSE(is_open(d));
}

}  // namespace
}  // namespace tracker_core
