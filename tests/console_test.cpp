// The console's UART traffic: accesses, order, waits and the character word.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "console/console.h"
#include "tests/console_fake_uart.h"

namespace {

using Accesses = std::vector<fake_uart::Access>;

fake_uart::Access read_lsr(uint32_t status) { return {fake_uart::Access::READ_LSR, status}; }
fake_uart::Access write_thr(uint32_t word) { return {fake_uart::Access::WRITE_THR, word}; }

// A ready UART: one status read on each side of every store.
Accesses ready_sends(const std::vector<uint32_t> &words) {
    // A single word 0x41 expands to read 0x60, store 0x41, read 0x60. No words expand to an empty
    // list, which demands that not even a status read took place.
    Accesses a;
    for (uint32_t w : words) {
        a.insert(a.end(), {read_lsr(fake_uart::IDLE_STATUS), write_thr(w),
                           read_lsr(fake_uart::IDLE_STATUS)});
    }
    return a;
}

void write_run(const std::string &run) {
    // The length comes from size(), so a run holding NUL bytes reaches the console whole.
    console_write(0, reinterpret_cast<const uint8_t *>(run.data()), static_cast<int32_t>(run.size()));
}

class ConsoleTest : public testing::Test {
protected:
    // The log and the script outlive a test because they are globals of the fake; without this
    // reset a test would also see its predecessor's accesses.
    void SetUp() override { fake_uart::reset(); }
};

TEST_F(ConsoleTest, LfIsFollowedByCrInTheExactAccessOrder) {
    write_run("a\nb");
    const Accesses expected = {
        read_lsr(0x60), write_thr(0x61), read_lsr(0x60),
        read_lsr(0x60), write_thr(0x0A), read_lsr(0x60),
        read_lsr(0x60), write_thr(0x0D), read_lsr(0x60),
        read_lsr(0x60), write_thr(0x62), read_lsr(0x60),
    };
    EXPECT_EQ(fake_uart::accesses(), expected);
}

TEST_F(ConsoleTest, RunsBecomeCharacterWords) {
    struct Case {
        std::string run;
        std::vector<uint32_t> words;
    };
    // Runs with a NUL are built with an explicit length, since a plain literal would end at the
    // first one. A lone NUL sends nothing, yet the same byte in a longer run goes out as 0x00.
    const Case cases[] = {
        {std::string("\0", 1), {}},  // the end mark: not even a status read
        {"A", {0x41}},
        {"\n", {0x0A, 0x0D}},
        {std::string("\0\0", 2), {0x00, 0x00}},
        {std::string("\0A", 2), {0x00, 0x41}},
        {std::string("A\0", 2), {0x41, 0x00}},
        {"\r\n", {0x0D, 0x0A, 0x0D}},
        {"\n\n", {0x0A, 0x0D, 0x0A, 0x0D}},
        {"\x7F", {0x0000007F}},
        {"\x80", {0xFFFFFF80}},  // sign-extended
        {"\xFF", {0xFFFFFFFF}},
        {"\r", {0x0D}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.run));
        fake_uart::reset();
        write_run(c.run);
        EXPECT_EQ(fake_uart::accesses(), ready_sends(c.words));
    }
}

TEST_F(ConsoleTest, FatalMessageGetsNoLineEnd) {
    write_run("fatal error in lp_Print!");
    EXPECT_EQ(fake_uart::line(), "fatal error in lp_Print!");
    // The message has 24 characters at three accesses each, so 72; an added CR or LF would raise
    // the count by three.
    EXPECT_EQ(fake_uart::accesses().size(), 24u * 3);
}

TEST_F(ConsoleTest, CountsOfZeroOrLessReadNothing) {
    // A null pointer: any read of the bytes would crash the test.
    for (int32_t count : {0, -1, INT32_MIN}) {
        SCOPED_TRACE(count);
        console_write(0, nullptr, count);
        EXPECT_TRUE(fake_uart::accesses().empty());
    }
}

TEST_F(ConsoleTest, ContextIsNeverRead) {
    const uint8_t bytes[] = {'h', '\n'};
    console_write(0, bytes, 2);
    // This has to be a copy: accesses() returns a reference to the live log, and after the reset
    // the final comparison would be of that log with itself.
    const Accesses with_zero = fake_uart::accesses();
    fake_uart::reset();
    console_write(0xDEADBEEF, bytes, 2);
    EXPECT_EQ(fake_uart::accesses(), with_zero);
}

TEST_F(ConsoleTest, WaitsOnThreAloneBeforeAndAfterEachStore) {
    struct Case {
        const char *what;
        std::vector<uint32_t> script;
        Accesses expected;
    };
    // THRE is bit 5, value 0x20. 0x41 and 0xDF both have it clear, while 0x60 and 0x20 have it
    // set. Both waits draw on the same script, so in the first case three words serve the wait
    // before the store and three the wait after it.
    const std::vector<Case> cases = {
        {"other bits set keep the wait going; 0x60 ends it",
         {0x41, 0xDF, 0x60, 0x41, 0xDF, 0x60},
         {read_lsr(0x41), read_lsr(0xDF), read_lsr(0x60), write_thr(0x78),
          read_lsr(0x41), read_lsr(0xDF), read_lsr(0x60)}},
        {"THRE alone ends a wait, whatever else is clear",
         {0x00, 0x20, 0x01, 0x20},
         {read_lsr(0x00), read_lsr(0x20), write_thr(0x78), read_lsr(0x01), read_lsr(0x20)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake_uart::reset();
        fake_uart::script_status(c.script);
        uart_send_byte(0x78);
        EXPECT_EQ(fake_uart::accesses(), c.expected);
    }
}

TEST_F(ConsoleTest, WaitHasNoBound) {
    // THRE clear for a long time: nothing is stored until it sets.
    constexpr size_t BUSY_POLLS = 100000;
    fake_uart::script_status(std::vector<uint32_t>(BUSY_POLLS, 0xDF));
    write_run("z");
    const Accesses &a = fake_uart::accesses();
    // The script is used up by the wait before the store. The three further accesses are the idle
    // read that ends that wait, the store, and one idle read behind it.
    ASSERT_EQ(a.size(), BUSY_POLLS + 3);
    EXPECT_EQ(a[BUSY_POLLS - 1], read_lsr(0xDF));
    EXPECT_EQ(a[BUSY_POLLS], read_lsr(0x60));
    EXPECT_EQ(a[BUSY_POLLS + 1], write_thr('z'));
}

}  // namespace
