#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "base/Sha256.h"
#include "fiscal/FiscalCommandProcessor.h"
#include "run/RequestDecision.h"
#include "run/RequestRecord.h"
#include "run/RequestRules.h"

using namespace zkr;

namespace {

TEST(RequestRecordTest, DigestMatchesTheKnownAnswers) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits in the first block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000, 'a'),
       "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Sha256Hex(c.input), c.digest) << c.input.size() << " bytes";
}

TEST(RequestRecordTest, IdsAreCheckedCharacterByCharacter) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"a", true},
      {"7", true},
      {"till3:2026-12-19:000451", true},
      {"POS_1.tx-9", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"", false},
      {"-x", false},
      {".x", false},
      {":x", false},
      {"_x", false},
      {"a b", false},
      {"a/b", false},
      {"a\nb", false},
      {"\xc4\x81", false},  // a letter, but not an ASCII one
      {"a%s", false},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestId_IsValid(c.id), c.valid) << c.id;
}

TEST(RequestRecordTest, OnlyAFileOfExactlyOneReceiptTakesAnId) {
  struct Case {
    const char* file;
    const char* why;  // "" when the file is taken
  } cases[] = {
      {"SALE: DEPTNR=1; AMOUNT=1\nTENDER\n", ""},
      {"COMMENT: TEXT=Hi\nSALE: DEPTNR=1; AMOUNT=2\nRETURN: DEPTNR=1; AMOUNT=1\n"
       "DISCOUNT: PERCENT=10\nMARKUP: AMOUNT=0.10\nBARCODE: TYPE=EAN13; "
       "CODE=4006381333931\n"
       "TOTAL\nDISPLAY_ON\nTENDER: MEDIA=CARD; AMOUNT=1\nOPEN_DRAWER\nTENDER\n",
       ""},
      {"RETURN: DEPTNR=1; AMOUNT=1\nPAYMENT\n", ""},
      {"REPORT: TYPE=X\n", "REPORT makes no receipt (line: 1)"},
      {"GET_STATUS\n", "GET_STATUS makes no receipt (line: 1)"},
      {"EXIT\n", "EXIT makes no receipt (line: 1)"},
      {"LAST_RECEIPT_COPY\n", "LAST_RECEIPT_COPY makes no receipt (line: 1)"},
      {"PAID_OUT: AMOUNT=1\n", "PAID_OUT makes no receipt (line: 1)"},
      {"RCV_ON_ACC: AMOUNT=1\n", "RCV_ON_ACC makes no receipt (line: 1)"},
      {"CONTINUE\nTENDER\n", "CONTINUE makes no receipt (line: 1)"},
      {"SALE: DEPTNR=1; AMOUNT=1\nCONTINUE_MANUALLY\n",
       "CONTINUE_MANUALLY makes no receipt (line: 2)"},
      {"SALE: DEPTNR=1; AMOUNT=1\nTENDER\n\nSALE: DEPTNR=1; AMOUNT=1\nTENDER\n",
       "SALE after the tenders starts another receipt (line: 4)"},
      {"SALE: DEPTNR=1; AMOUNT=1\nTENDER\nCOMMENT: TEXT=Bye\n",
       "COMMENT after the tenders starts another receipt (line: 3)"},
      {"SALE: DEPTNR=1; AMOUNT=1\n", "the receipt is not closed by a tender"},
      {"TENDER\n", "a tender before any sale or return (line: 1)"},
      {"COMMENT: TEXT=Hi\n", "no sale or return"},
      {"", "no sale or return"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    dir.Write("cmd.txt", c.file);
    FiscalCommandFile commands(dir.File("cmd.txt"));
    EXPECT_EQ(RequestId_WhyNotOneReceipt(commands), c.why) << c.file;
  }
}

// The rule reads nothing but the command table's roles: every command, a
// new one included, is judged by its role inside a receipt.
TEST(RequestRecordTest, EveryCommandOfTheTableIsJudgedByItsRole) {
  TempDir dir;
  for (const FiscalCommandInfo& command : FiscalCommandProcessor_Commands()) {
    const std::string name = command.name;
    dir.Write("cmd.txt", "SALE: DEPTNR=1; AMOUNT=1\n" + name + "\nTENDER\n");
    FiscalCommandFile commands(dir.File("cmd.txt"));
    std::string expected = name + " makes no receipt (line: 2)";
    switch (command.role) {
      case CommandRole::Item:
      case CommandRole::ReceiptLine:
      case CommandRole::Tender:
      case CommandRole::DrawerDisplay:
        expected = "";
        break;
      default:
        break;
    }
    EXPECT_EQ(RequestId_WhyNotOneReceipt(commands), expected) << name;
    // After the tenders only what prints nothing, or another tender, stays
    // in the same receipt.
    dir.Write("cmd.txt", "SALE: DEPTNR=1; AMOUNT=1\nTENDER\n" + name + "\n");
    FiscalCommandFile after(dir.File("cmd.txt"));
    if (command.role == CommandRole::Item || command.role == CommandRole::ReceiptLine)
      expected = name + " after the tenders starts another receipt (line: 3)";
    else if (!expected.empty())
      expected = name + " makes no receipt (line: 3)";
    EXPECT_EQ(RequestId_WhyNotOneReceipt(after), expected) << name << " after TENDER";
  }
}

RequestRecord FullRecord() {
  RequestRecord r;
  r.id = "till3:2026-12-19:451";
  r.port = "serial:/dev/pts/7";
  r.digest = Sha256Hex("SALE\n");
  r.atConnection = {true, 10, false, false, 20};
  r.firstSeq = 21;
  r.nextSeq = 26;
  r.firstFiscalSeq = 22;
  r.lastAckedSeq = 25;
  r.lastAckedCmd = 0xBC;
  r.beforeLeaving = {true, 11, true, true, 25};
  r.resultCode = 101;
  r.result = "Message=Send error\\path\nErrorCode=151\r";
  r.verdict = RequestVerdict_Open;
  r.verdictReceipt = 11;
  return r;
}

TEST(RequestRecordTest, RecordReadsBackAsWrittenAndACutOneIsNoRecord) {
  const RequestRecord r = FullRecord();
  const std::string text = FormatRequestRecord(r);
  RequestRecord back;
  ASSERT_TRUE(ParseRequestRecord(text, back)) << text;
  EXPECT_EQ(FormatRequestRecord(back), text);
  EXPECT_EQ(back.result, r.result);
  EXPECT_EQ(back.beforeLeaving.receiptNumber, 11);
  EXPECT_TRUE(back.beforeLeaving.receiptOpen);
  EXPECT_EQ(back.verdict, RequestVerdict_Open);

  RequestRecord none;  // no status taken: none comes back
  none.id = "a";
  ASSERT_TRUE(ParseRequestRecord(FormatRequestRecord(none), back));
  EXPECT_FALSE(back.atConnection.taken);
  EXPECT_FALSE(back.beforeLeaving.taken);
  EXPECT_EQ(back.resultCode, -1);

  // A record cut anywhere is not taken for a shorter one.
  for (size_t cut = 0; cut < text.size(); ++cut)
    EXPECT_FALSE(ParseRequestRecord(text.substr(0, cut), back)) << cut;
  EXPECT_FALSE(ParseRequestRecord(text + "Unknown=1\n", back));
  EXPECT_FALSE(ParseRequestRecord("Id=a\nFirstSeq=x\nVerdictReceipt=0\n", back));
}

// ---- The decision ----------------------------------------------------------

const std::string kDigest = Sha256Hex("SALE: DEPTNR=1; AMOUNT=1\nTENDER\n");
const std::string kOtherDigest = Sha256Hex("SALE: DEPTNR=1; AMOUNT=2\nTENDER\n");

// A run that connected to a register with receipt 10 closed and last number
// 20, sent B0 as 21, its first fiscal command as 22 and may have sent up to 26.
RequestRecord Attempt(int resultCode) {
  RequestRecord r;
  r.id = "t1";
  r.port = "serial:/dev/x";
  r.digest = kDigest;
  r.atConnection = {true, 10, false, false, 20};
  r.firstSeq = 21;
  r.nextSeq = 26;
  r.firstFiscalSeq = 22;
  r.lastAckedSeq = 25;
  r.resultCode = resultCode;
  return r;
}

RequestStatus Now(INT64 receipt, bool open, bool fiscal, WORD lastSeq) {
  return {true, receipt, open, fiscal, lastSeq};
}

const char* KindName(RequestDecisionKind kind) {
  switch (kind) {
    case RequestDecision_RunAsNew:
      return "run as new";
    case RequestDecision_Repeat:
      return "repeat";
    case RequestDecision_Printed:
      return "printed";
    case RequestDecision_Open:
      return "open";
    case RequestDecision_CannotDecide:
      return "cannot decide";
    case RequestDecision_OtherFile:
      return "other file";
  }
  return "?";
}

TEST(RequestRecordTest, EveryResendIsDecidedOnlyFromEvidenceNobodyElseCanHaveChanged) {
  RequestRecord done = Attempt(0);
  done.result = "Message=OK\nLastReceiptNo=11";
  RequestRecord refused = Attempt(1);
  RequestRecord notConnected = Attempt(2);
  RequestRecord killedBeforeFiscal = Attempt(-1);
  killedBeforeFiscal.firstFiscalSeq = 0;
  killedBeforeFiscal.nextSeq = 21;
  RequestRecord leftPrinted = Attempt(101);
  leftPrinted.beforeLeaving = Now(11, false, true, 25);
  RequestRecord leftOpen = Attempt(101);
  leftOpen.beforeLeaving = Now(11, true, true, 24);
  RequestRecord leftUntouched = Attempt(101);
  leftUntouched.beforeLeaving = Now(10, false, true, 22);
  RequestRecord leftStrange = Attempt(101);
  leftStrange.beforeLeaving = Now(12, false, true, 25);
  RequestRecord failed = Attempt(101);  // no status before leaving
  RequestRecord killed = Attempt(-1);
  RequestRecord decidedOpen = Attempt(-1);
  decidedOpen.verdict = RequestVerdict_Open;
  decidedOpen.verdictReceipt = 11;
  RequestRecord decidedUndecided = Attempt(101);
  decidedUndecided.verdict = RequestVerdict_Undecided;
  RequestRecord decidedPrinted = Attempt(0);
  decidedPrinted.verdict = RequestVerdict_Printed;
  decidedPrinted.result = "Message=OK\nLastReceiptNo=11";
  RequestRecord wrapped = Attempt(-1);  // the numbers ran over 0xFFFE
  wrapped.atConnection.lastSeq = 0xFFFC;
  wrapped.firstSeq = 0xFFFD;
  wrapped.firstFiscalSeq = 0xFFFE;
  wrapped.nextSeq = 3;

  struct Case {
    const char* name;
    const RequestRecord* record;
    std::string digest;
    RequestStatus now;
    RequestDecisionKind kind;
    INT64 receipt;
  } cases[] = {
      {"no record", nullptr, kDigest, Now(10, false, false, 20), RequestDecision_RunAsNew,
       0},
      {"ended 1", &refused, kDigest, Now(10, false, false, 20), RequestDecision_RunAsNew,
       0},
      {"ended 2, file changed", &notConnected, kOtherDigest, Now(10, false, false, 20),
       RequestDecision_RunAsNew, 0},
      {"ended 0", &done, kDigest, Now(14, false, false, 90), RequestDecision_Repeat, 0},
      {"ended 0, other file", &done, kOtherDigest, Now(11, false, false, 27),
       RequestDecision_OtherFile, 0},
      {"printed by an earlier resend", &decidedPrinted, kDigest, Now(30, true, true, 90),
       RequestDecision_Repeat, 0},
      {"killed before any fiscal command, other file", &killedBeforeFiscal, kOtherDigest,
       Now(10, false, true, 21), RequestDecision_RunAsNew, 0},
      {"killed, other file", &killed, kOtherDigest, Now(10, false, true, 24),
       RequestDecision_OtherFile, 0},
      {"status before leaving: printed", &leftPrinted, kDigest, Now(12, false, false, 40),
       RequestDecision_Printed, 11},
      {"status before leaving: open", &leftOpen, kDigest, Now(11, false, false, 27),
       RequestDecision_Open, 11},
      {"status before leaving: nothing happened", &leftUntouched, kDigest,
       Now(11, false, false, 23), RequestDecision_RunAsNew, 0},
      {"status before leaving: two receipts more", &leftStrange, kDigest,
       Now(12, false, false, 26), RequestDecision_CannotDecide, 0},
      {"still in fiscal mode, printed", &killed, kDigest, Now(11, false, true, 25),
       RequestDecision_Printed, 11},
      {"still in fiscal mode, open", &killed, kDigest, Now(11, true, true, 24),
       RequestDecision_Open, 11},
      {"still in fiscal mode, nothing printed", &killed, kDigest,
       Now(10, false, true, 22), RequestDecision_RunAsNew, 0},
      {"the next number counts as this run's", &killed, kDigest, Now(11, false, true, 26),
       RequestDecision_Printed, 11},
      // The trap: a receipt closed after fiscal mode was left may be the
      // cashier's, rung at the keyboard.
      {"closed after fiscal mode was left", &killed, kDigest, Now(11, false, false, 25),
       RequestDecision_CannotDecide, 0},
      {"failed, closed after fiscal mode was left", &failed, kDigest,
       Now(11, false, false, 27), RequestDecision_CannotDecide, 0},
      {"in fiscal mode, but another computer sent last", &killed, kDigest,
       Now(11, false, true, 40), RequestDecision_CannotDecide, 0},
      {"nothing of this run arrived, the cashier rang one", &killed, kDigest,
       Now(11, false, false, 20), RequestDecision_RunAsNew, 0},
      {"only entering fiscal mode arrived, the cashier rang one", &killed, kDigest,
       Now(11, false, false, 21), RequestDecision_RunAsNew, 0},
      {"open stays open", &decidedOpen, kDigest, Now(11, false, true, 25),
       RequestDecision_Open, 11},
      {"open, other file", &decidedOpen, kOtherDigest, Now(11, false, true, 25),
       RequestDecision_OtherFile, 0},
      {"undecided stays undecided", &decidedUndecided, kDigest, Now(11, false, true, 25),
       RequestDecision_CannotDecide, 0},
      {"numbers run over: printed", &wrapped, kDigest, Now(11, false, true, 1),
       RequestDecision_Printed, 11},
      {"numbers run over: below the first fiscal command", &wrapped, kDigest,
       Now(11, false, false, 0xFFFD), RequestDecision_RunAsNew, 0},
      {"numbers run over: past the run", &wrapped, kDigest, Now(11, false, true, 4),
       RequestDecision_CannotDecide, 0},
  };
  for (const Case& c : cases) {
    const RequestDecision d = DecideRequest(c.record, c.digest, c.now);
    EXPECT_STREQ(KindName(d.kind), KindName(c.kind)) << c.name;
    if (c.kind == RequestDecision_Printed || c.kind == RequestDecision_Open) {
      EXPECT_EQ(d.receiptNumber, c.receipt) << c.name;
    }
    if (c.kind == RequestDecision_Repeat) {
      EXPECT_EQ(d.result, c.record->result) << c.name;
    }
  }
}

}  // namespace
