// xkvsim as a user sees it: table, reads, writes, broadcasts, and the
// setpoints told to stay silent or answer late.
#include <gtest/gtest.h>

#include "sim_process.h"
#include "xkvser.h"

using xkvtest::SimProcess;

TEST(XkvSim, AnswersFromItsTableAndMisbehavesOnRequest) {
    SimProcess sim("A 48 1 silent\nA 49 2 late=300\nA 636 15\nA 637 4\nB 10 7\n");
    ASSERT_TRUE(sim.ok());
    XkvSerialLink* link = xkvser_link_new();
    XkvSerialTiming t{0, 0, 150};
    xkvser_set_timing(link, &t);
    ASSERT_EQ(xkvser_open(link, sim.path().c_str(), 2400), 0);
    testing::internal::CaptureStderr();

    xkvser_queue_read(link, 'A', 48);
    xkvser_queue_read(link, 'A', 636);
    xkvser_queue_read(link, 'A', 637);
    xkvser_queue_read(link, 'A', 99); // not in the table
    xkvser_queue_read(link, 'C', 10); // no such controller
    xkvser_queue_broadcast(link, 57, 9.05);
    xkvser_flush(link);
    double v = 0;
    EXPECT_EQ(xkvser_result(link, 'A', 48, &v), 8);
    EXPECT_EQ(xkvser_result(link, 'A', 636, &v), 0);
    EXPECT_EQ(v, 15);
    EXPECT_EQ(xkvser_result(link, 'A', 637, &v), 0);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(xkvser_result(link, 'A', 99, &v), 7);
    EXPECT_EQ(xkvser_result(link, 'C', 10, &v), 8);
    xkvser_reset(link);

    // The late setpoint misses a short time-out, and makes it with a longer one.
    xkvser_queue_read(link, 'A', 49);
    xkvser_flush(link);
    EXPECT_EQ(xkvser_result(link, 'A', 49, &v), 8);
    xkvser_reset(link);
    // Its answer, arriving during the next exchange, is not taken for that
    // exchange's answer.
    t.answer_timeout_ms = 1000;
    xkvser_set_timing(link, &t);
    xkvser_queue_write_integer(link, 'B', 10, 5);
    xkvser_flush(link);
    EXPECT_EQ(xkvser_result(link, 'B', 10, &v), 4);
    xkvser_reset(link);
    t.read_delay_ms = t.write_delay_ms = 100; // lets late answers pass and be purged
    xkvser_set_timing(link, &t);
    xkvser_queue_read(link, 'A', 49);
    xkvser_queue_read(link, 'B', 57); // set by the broadcast
    xkvser_queue_write_integer(link, 'B', 10, 12);
    xkvser_flush(link);
    EXPECT_EQ(xkvser_result(link, 'A', 49, &v), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(xkvser_result(link, 'B', 57, &v), 0);
    EXPECT_EQ(v, 9.05);
    EXPECT_EQ(xkvser_result(link, 'B', 10, &v), 0);
    EXPECT_EQ(v, 12);
    testing::internal::GetCapturedStderr();
    xkvser_link_free(link);
}

TEST(XkvSim, RefusesTableLinesItCannotTake) {
    for (const char* table : {"A 48\n", "AB 48 1\n", "A 99999999999 1\n", "A x48 1\n", "A 48 1 late=-5\n",
                              "A 48 1 late=99999999999\n", "A 48 1 loud\n"}) {
        SimProcess sim(table);
        EXPECT_FALSE(sim.ok()) << table;
    }
}
