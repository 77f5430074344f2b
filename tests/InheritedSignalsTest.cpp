// The test binaries set the signals they rely on back to their defaults:
// started with them ignored (nohup, a background job of a shell without job
// control), the signal tests still see every signal they send.
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"

TEST(InheritedSignalsTest, SignalTestsPassWhenStartedWithTheSignalsIgnored) {
  TempDir dir;
  // The shell passes on what it ignores to the program it runs; `trap ''`
  // is how nohup and a background job leave them.
  for (const char* ignored : {"HUP", "INT", "QUIT", "TERM", "HUP INT QUIT TERM"}) {
    SCOPED_TRACE(ignored);
    const RunResult run = RunProgram("/bin/sh",
                                     {"-c",
                                      std::string("trap '' ") + ignored +
                                          "; exec \"$0\" --gtest_filter='SignalsTest.*'",
                                      ZKR_TESTS_BIN},
                                     dir.Path(), {}, 120);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ]"), std::string::npos) << run.out;
  }
}
