// The table of error codes: a code's kind and fixed message, the exit code
// that follows from the phase a run reached and the kind of its error.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/Commands.h"
#include "base/DriverException.h"
#include "base/ErrorCodes.h"
#include "fiscal/FiscalCommandProcessor.h"
#include "link/ECR.h"

using namespace zkr;

namespace {

TEST(ErrorCodesTest, EveryCodeHasOneRowAndUnknownCodesFallBack) {
  std::set<int> seen;
  for (const ErrorCodeRow& row : ErrorCode_Table()) {
    EXPECT_TRUE(seen.insert(row.code).second) << "two rows for " << row.code;
    EXPECT_NE(row.kind, ErrorKind_Other) << row.code << " names no kind";
    EXPECT_NE(row.exits, 0u) << row.code << " ends no run";
  }
  const struct {
    int code;
    int row;
  } lookups[] = {{104, 104}, {201, 201}, {204, 299}, {200, 299},
                 {299, 299}, {7, 99},    {300, 99},  {-1, 99}};
  for (const auto& l : lookups) EXPECT_EQ(ErrorCode_Find(l.code).code, l.row) << l.code;
}

// Where the register's own texts and the processor's fixed refusals are
// raised, they are the table's message of their code.
TEST(ErrorCodesTest, FixedMessagesAreTheOnesRaised) {
  for (int result : {1, 2, 3, 50, 77}) {
    SCOPED_TRACE(result);
    const ErrorCodeRow& row = ErrorCode_Find(200 + result);
    EXPECT_EQ(GetEcrErrorMessage(result), row.message);
    EXPECT_EQ(row.kind, ErrorKind_Register);
  }
  EcrStatus status;
  status.keylockPosition = KEYLOCK_POSITION_REG + 1;
  try {
    FiscalCommandProcessor_CheckRegisterReady(status, KeylockFirst);
    ADD_FAILURE() << "the keylock was taken for REG";
  } catch (const DriverException& e) {
    EXPECT_EQ(e.Message, ErrorCode_Find(e.ErrorCode).message);
  }
}

TEST(ErrorCodesTest, TheRaiseSitesKindWinsOverTheCodes) {
  DriverException ofTheCode("Receipt not started", 107);
  EXPECT_EQ(ErrorKindOf(ofTheCode), ErrorKind_Register);
  DriverException interrupted("Interrupted by signal SIGTERM", 50, ErrorKind_Interrupted);
  EXPECT_EQ(ErrorKindOf(interrupted), ErrorKind_Interrupted);
  // The same text without the kind is no interruption.
  EXPECT_EQ(ErrorKindOf(DriverException(interrupted.Message, 50)), ErrorKind_System);
  EXPECT_EQ(ErrorKindOf(InternalError(__FILE__, __LINE__)), ErrorKind_Internal);
  EXPECT_EQ(ErrorKindOf(CommandFileError("Wrong number format", 1)),
            ErrorKind_CommandFile);
}

TEST(ErrorCodesTest, TheExitCodeFollowsFromThePhaseAndTheKind) {
  const struct {
    DriverState phase;
    ErrorKind kind;
    int exitCode;
  } cases[] = {
      // Reading or checking the file: its fault, unless a signal cut it short.
      {STATE_SYNCHECK, ErrorKind_CommandFile, 1},
      {STATE_SYNCHECK, ErrorKind_Internal, 1},
      {STATE_SYNCHECK, ErrorKind_Interrupted, 2},
      // Connecting or before the first fiscal command: nothing went out,
      // but a file refused there is still the file's fault.
      {STATE_EXECUTE, ErrorKind_Device, 2},
      {STATE_EXECUTE, ErrorKind_Interrupted, 2},
      {STATE_EXECUTE, ErrorKind_ResultFile, 2},
      {STATE_EXECUTE, ErrorKind_CommandFile, 1},
      // Once fiscal commands went out, nothing changes that.
      {STATE_CMDSENT, ErrorKind_CommandFile, 101},
      {STATE_CMDSENT, ErrorKind_Interrupted, 101},
      {STATE_CMDSENT, ErrorKind_Device, 101},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ExitCodeOf(PhaseAfterError(c.phase, c.kind)), c.exitCode)
        << "phase " << c.phase << " kind " << c.kind;
  EXPECT_EQ(ExitCodeOf(STATE_READY), 0);
}

}  // namespace
