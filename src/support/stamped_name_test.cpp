#include "support/stamped_name.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "fixtures/files.h"
#include "fixtures/process.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// "cert-TIME.pem" in dir, for the time.
stamped_name_builder names_in(const std::string &dir)
{
    return [dir](unsigned long long t) {
        return std::optional<std::string>(dir + "/cert-" + std::to_string(t) + ".pem");
    };
}

// The time in a name that names_in built.
time_t time_of(const std::string &name)
{
    size_t dash = name.rfind('-');
    return static_cast<time_t>(std::stoll(name.substr(dash + 1)));
}

// A step that records each name it is given before it hands it to step.
stamped_name_step recorded(std::vector<std::string> &tried, stamped_name_step step)
{
    return [&tried, step = std::move(step)](const std::string &name) {
        tried.push_back(name);
        return step(name);
    };
}

stamped_name_step failing_with(int errnum)
{
    return [errnum](const std::string &) {
        errno = errnum;
        return false;
    };
}

// The end of a claim that found every name it tried taken: EEXIST after the
// last attempt, naming the last name tried.
void expect_gave_up_on_taken_names(const stamped_name &name, const std::vector<std::string> &tried)
{
    const int error = errno;
    EXPECT_FALSE(name.claimed);
    EXPECT_EQ(error, EEXIST);
    ASSERT_EQ(tried.size(), static_cast<size_t>(STAMPED_NAME_ATTEMPTS));
    EXPECT_EQ(name.path, tried.back());
}

TEST(claim_stamped_name, a_free_name_is_taken_at_once)
{
    temp_dir dir;
    write_file(dir / "cert.pem", "current\n");
    time_t first = time(nullptr) - 3600;
    std::vector<std::string> tried;
    stamped_name name = claim_stamped_name(first, names_in(dir.path())(first).value(),
                                           names_in(dir.path()),
                                           recorded(tried, hard_link_to(dir / "cert.pem")));
    EXPECT_TRUE(name.claimed);
    EXPECT_EQ(name.path, dir / ("cert-" + std::to_string(first) + ".pem"));
    EXPECT_EQ(tried, std::vector<std::string>{name.path});
    EXPECT_EQ(inode(name.path), inode(dir / "cert.pem"));
}

// A name taken moves on to the name of the clock's second when that has
// passed the one tried, and waits for the next second when it has not.
TEST(claim_stamped_name, taken_names_give_way_to_the_next_free_second)
{
    temp_dir dir;
    write_file(dir / "cert.pem", "current\n");
    time_t now = time(nullptr);
    time_t first = now - 100;
    for (time_t t : {first, now, now + 1})
        write_file(names_in(dir.path())(t).value(), "earlier\n");

    std::vector<std::string> tried;
    stamped_name name = claim_stamped_name(first, names_in(dir.path())(first).value(),
                                           names_in(dir.path()),
                                           recorded(tried, hard_link_to(dir / "cert.pem")));
    time_t after = time(nullptr);
    ASSERT_TRUE(name.claimed);
    EXPECT_EQ(name.path, tried.back());
    EXPECT_EQ(inode(name.path), inode(dir / "cert.pem"));
    ASSERT_GE(tried.size(), 2u);
    EXPECT_EQ(time_of(tried[0]), first);
    // The second name is of the clock's time, not the one after first.
    EXPECT_GE(time_of(tried[1]), now);
    for (size_t i = 1; i < tried.size(); i++)
        EXPECT_GT(time_of(tried[i]), time_of(tried[i - 1])) << tried[i];
    EXPECT_GE(time_of(name.path), now + 2);
    EXPECT_LE(time_of(name.path), after);
    for (time_t t : {first, now, now + 1})
        EXPECT_EQ(file_text(names_in(dir.path())(t).value()), "earlier\n");
}

TEST(claim_stamped_name, gives_up_with_eexist_after_the_last_attempt)
{
    time_t now = time(nullptr);
    std::vector<std::string> tried;
    errno = 0;
    stamped_name name = claim_stamped_name(now, names_in("d")(now).value(), names_in("d"),
                                           recorded(tried, failing_with(EEXIST)));
    ASSERT_NO_FATAL_FAILURE(expect_gave_up_on_taken_names(name, tried));
    for (size_t i = 1; i < tried.size(); i++)
        EXPECT_GT(time_of(tried[i]), time_of(tried[i - 1])) << tried[i];
}

TEST(claim_stamped_name, any_other_failure_ends_it_at_once)
{
    time_t now = time(nullptr);
    std::vector<std::string> tried;
    errno = 0;
    stamped_name name = claim_stamped_name(now, "first", names_in("d"),
                                           recorded(tried, failing_with(ENOENT)));
    EXPECT_FALSE(name.claimed);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(name.path, "first");
    EXPECT_EQ(tried, std::vector<std::string>{"first"});

    // A later name that cannot be built ends it with the last name tried.
    tried.clear();
    auto no_memory = [](unsigned long long) { return std::optional<std::string>(); };
    name = claim_stamped_name(now - 100, "first", no_memory,
                              recorded(tried, failing_with(EEXIST)));
    EXPECT_FALSE(name.claimed);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(name.path, "first");
    EXPECT_EQ(tried, std::vector<std::string>{"first"});
}

// Clocks that move only while the claim sleeps, with a wall clock that can
// be set back.
struct fake_clocks {
    nanoseconds wall;
    nanoseconds monotonic{};

    time_t wall_second() const
    {
        return static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(wall).count());
    }

    stamped_name_clocks clocks()
    {
        return {
            [this] {
                return timespec{wall_second(), static_cast<long>((wall % 1s).count())};
            },
            [this] { return monotonic; },
            [this](nanoseconds pause) {
                wall += pause;
                monotonic += pause;
            },
        };
    }
};

const time_t SOME_SECOND = 1'700'000'000;

// An hour's step back of the wall clock while the first name is taken makes
// the claim wait about a second, not an hour, and take the name of the
// second the clock then shows, earlier than the one tried.
TEST(claim_stamped_name, a_clock_set_back_ends_the_wait_in_about_a_second)
{
    fake_clocks fake{std::chrono::seconds(SOME_SECOND) + 300ms};
    std::string taken = names_in("d")(SOME_SECOND).value();
    std::vector<std::string> tried;
    auto free_but_the_first = [&](const std::string &name) {
        if (name != taken)
            return true;
        fake.wall -= 1h;
        errno = EEXIST;
        return false;
    };
    stamped_name name = claim_stamped_name(SOME_SECOND, taken, names_in("d"),
                                           recorded(tried, free_but_the_first), fake.clocks());
    EXPECT_TRUE(name.claimed);
    ASSERT_EQ(tried.size(), 2u);
    EXPECT_EQ(tried[0], taken);
    EXPECT_EQ(name.path, tried[1]);
    EXPECT_EQ(time_of(name.path), fake.wall_second());
    EXPECT_LT(time_of(name.path), SOME_SECOND - 3500);
    EXPECT_LE(fake.monotonic, 1500ms);
}

// A clock set back an hour each time a name turns out taken still ends the
// claim after the last attempt, within a second or so for each wait.
TEST(claim_stamped_name, a_clock_set_back_at_each_taken_name_still_gives_up_in_time)
{
    fake_clocks fake{std::chrono::seconds(SOME_SECOND) + 300ms};
    std::vector<std::string> tried;
    auto taken_and_set_back = [&](const std::string &) {
        fake.wall -= 1h;
        errno = EEXIST;
        return false;
    };
    errno = 0;
    stamped_name name =
        claim_stamped_name(SOME_SECOND, names_in("d")(SOME_SECOND).value(), names_in("d"),
                           recorded(tried, taken_and_set_back), fake.clocks());
    ASSERT_NO_FATAL_FAILURE(expect_gave_up_on_taken_names(name, tried));
    for (size_t i = 1; i < tried.size(); i++)
        EXPECT_LT(time_of(tried[i]), time_of(tried[i - 1])) << tried[i];
    EXPECT_LE(fake.monotonic, (STAMPED_NAME_ATTEMPTS - 1) * 1500ms);
}

// On a clock that runs as it should, each wait ends just after the second
// boundary, so the names are of the seconds one after another.
TEST(claim_stamped_name, a_steady_clock_waits_just_past_each_second)
{
    fake_clocks fake{std::chrono::seconds(SOME_SECOND) + 300ms};
    std::vector<std::string> tried;
    stamped_name name =
        claim_stamped_name(SOME_SECOND, names_in("d")(SOME_SECOND).value(), names_in("d"),
                           recorded(tried, failing_with(EEXIST)), fake.clocks());
    EXPECT_FALSE(name.claimed);
    ASSERT_EQ(tried.size(), static_cast<size_t>(STAMPED_NAME_ATTEMPTS));
    for (size_t i = 0; i < tried.size(); i++)
        EXPECT_EQ(time_of(tried[i]), SOME_SECOND + static_cast<time_t>(i)) << tried[i];
    EXPECT_GE(fake.monotonic, (STAMPED_NAME_ATTEMPTS - 1) * 1s - 300ms);
    EXPECT_LE(fake.monotonic, (STAMPED_NAME_ATTEMPTS - 1) * 1s - 300ms + 50ms);
}

} // namespace
