/*
 * Tests how a print request is recognised when it is sent again and what may then be done with it.
 * The first cases cover the building blocks: the file digest, the request id, and the rule that a
 * file with an id makes exactly one document. The next ones cover the record of a run, as text and
 * as a mapping between planned commands and their sequence numbers. The last two tests feed
 * hand-made records and register statuses to DecideRequest and compare its verdict. No register is
 * driven: a status is a plain value, and the command files are written to a temporary directory.
 */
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

// The inputs cover the padding paths of the hash, which adds one marker byte and an eight-byte
// length to the message. The empty input and "abc" fit in one block with it; 56 bytes need 56 + 1
// + 8 = 65 and so spill into a second block; 1000 bytes run through fifteen full blocks, leaving
// 40 bytes that share the sixteenth with the padding.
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
  // The digest is compared as text, so lower-case hexadecimal is part of what is expected, not
  // just the right bytes. The input length is printed on failure because the inputs themselves
  // would be unreadable or empty.
  for (const Case& c : cases)
    EXPECT_EQ(Sha256Hex(c.input), c.digest) << c.input.size() << " bytes";
}

// An id has 1 to 64 characters and starts with an ASCII letter or digit; dot, colon, underscore
// and hyphen are taken further on but not in front. The 64 and 65 character cases pin the limit on
// both sides. A line break has to be refused because a record stores the id as one "Id=" line.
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

TEST(RequestRecordTest, OnlyAFileOfExactlyOneDocumentTakesAnId) {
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
      // A report, a cash movement, a copy, or only drawer and display.
      {"REPORT: TYPE=X\n", ""},
      {"DISPLAY_ON\nREPORT: TYPE=Z\nOPEN_DRAWER\n", ""},
      {"LAST_RECEIPT_COPY\n", ""},
      {"PAID_OUT: AMOUNT=1\nOPEN_DRAWER\n", ""},
      {"RCV_ON_ACC: AMOUNT=1\n", ""},
      {"OPEN_DRAWER\n", ""},
      {"SHOW_TOTAL: AMOUNT=1\nPAUSE: TIME=1\nDISPLAY_OFF\n", ""},
      // One document per file.
      {"SALE: DEPTNR=1; AMOUNT=1\nTENDER\nREPORT: TYPE=X\n",
       "REPORT makes a second document (line: 3)"},
      {"REPORT: TYPE=X\nSALE: DEPTNR=1; AMOUNT=1\nTENDER\n",
       "SALE makes a second document (line: 2)"},
      {"REPORT: TYPE=X\nREPORT: TYPE=Z\n", "REPORT makes a second document (line: 2)"},
      {"PAID_OUT: AMOUNT=1\nRCV_ON_ACC: AMOUNT=1\n",
       "RCV_ON_ACC makes a second document (line: 2)"},
      {"COMMENT: TEXT=Hi\nLAST_RECEIPT_COPY\n",
       "LAST_RECEIPT_COPY makes a second document (line: 2)"},
      {"GET_STATUS\n", "GET_STATUS makes no document (line: 1)"},
      {"EXIT\n", "EXIT makes no document (line: 1)"},
      {"CONTINUE\nTENDER\n", "CONTINUE makes no document (line: 1)"},
      {"SALE: DEPTNR=1; AMOUNT=1\nCONTINUE_MANUALLY\n",
       "CONTINUE_MANUALLY makes no document (line: 2)"},
      {"SALE: DEPTNR=1; AMOUNT=1\nTENDER\n\nSALE: DEPTNR=1; AMOUNT=1\nTENDER\n",
       "SALE after the tenders starts another receipt (line: 4)"},
      {"SALE: DEPTNR=1; AMOUNT=1\nTENDER\nCOMMENT: TEXT=Bye\n",
       "COMMENT after the tenders starts another receipt (line: 3)"},
      {"SALE: DEPTNR=1; AMOUNT=1\n", "the receipt is not closed by a tender"},
      {"TENDER\n", "a tender before any sale or return (line: 1)"},
      {"COMMENT: TEXT=Hi\n", "no sale or return"},
      {"", "no command"},
  };
  TempDir dir;
  // The cases share one file name. The text is written before the command file object is built,
  // and that object is gone by the next round, so no case sees the commands of another.
  for (const Case& c : cases) {
    dir.Write("cmd.txt", c.file);
    FiscalCommandFile commands(dir.File("cmd.txt"));
    EXPECT_EQ(RequestId_WhyNotOneDocument(commands), c.why) << c.file;
  }
}

// What a command beside a receipt makes of the file, by its role: `line` is
// the command's line, `afterTenders` whether the receipt's tenders came.
std::string WhyByRole(const std::string& name, CommandRole role, int line,
                      bool afterTenders) {
  // The line number is appended to both kinds of refusal in the same form, so a change of the
  // message format has to be made here as well as in the rule.
  const std::string where = " (line: " + std::to_string(line) + ")";
  // Being after the tenders matters for items and receipt lines alone. A further tender or a
  // drawer or display command is accepted in either place, and the other roles are refused in
  // either place.
  switch (role) {
    case CommandRole::Item:
    case CommandRole::ReceiptLine:
      return afterTenders ? name + " after the tenders starts another receipt" + where
                          : "";
    case CommandRole::Tender:
    case CommandRole::DrawerDisplay:
      return "";
    case CommandRole::CashMovement:
    case CommandRole::Report:
    case CommandRole::Copy:
      return name + " makes a second document" + where;
    // Roles not named above are refused, so a role added later counts as making no document until
    // it is given a case here.
    default:
      return name + " makes no document" + where;
  }
}

// The rule reads nothing but the command table's roles: every command, a
// new one included, is judged by its role beside a receipt.
TEST(RequestRecordTest, EveryCommandOfTheTableIsJudgedByItsRole) {
  // Names are written without parameters, so the judgement may not depend on a command's
  // parameters being present. The surrounding SALE and TENDER make the file a complete receipt by
  // themselves, which leaves the command under test as the sole possible reason for a refusal.
  TempDir dir;
  for (const FiscalCommandInfo& command : FiscalCommandProcessor_Commands()) {
    const std::string name = command.name;
    dir.Write("cmd.txt", "SALE: DEPTNR=1; AMOUNT=1\n" + name + "\nTENDER\n");
    FiscalCommandFile commands(dir.File("cmd.txt"));
    EXPECT_EQ(RequestId_WhyNotOneDocument(commands),
              WhyByRole(name, command.role, 2, false))
        << name;
    // After the tenders only what prints nothing, or another tender, stays
    // in the same receipt.
    dir.Write("cmd.txt", "SALE: DEPTNR=1; AMOUNT=1\nTENDER\n" + name + "\n");
    FiscalCommandFile after(dir.File("cmd.txt"));
    EXPECT_EQ(RequestId_WhyNotOneDocument(after), WhyByRole(name, command.role, 3, true))
        << name << " after TENDER";
  }
}

// Gives fields values that differ from those of an empty record, so that a field lost on the way
// through the text can show. The values are a sample for the text format and need not describe a
// run that could happen.
RequestRecord FullRecord() {
  RequestRecord r;
  r.id = "till3:2026-12-19:451";
  r.port = "serial:/dev/pts/7";
  r.digest = Sha256Hex("SALE\n");
  // The order is: status taken, receipt number, receipt open, fiscal mode, last sequence number,
  // last result. The same order holds for the status before leaving and for Now() below.
  r.atConnection = {true, 10, false, false, 20, 0};
  r.documentLength = 5;
  r.opensReceipt = 1;
  r.receiptBefore = 10;
  r.doneBefore = 2;
  r.plan = {0xB0, 0xB3, 0xBC, 0x0A};
  r.firstSeq = 21;
  r.nextSeq = 26;
  r.firstFiscalSeq = 22;
  // Each pair is a position in the plan and the number that position went out under. Two pairs are
  // used so that the separator between entries is exercised too.
  r.renumbered = {{2, 7}, {3, 9}};
  r.offPlan = true;
  r.beforeLeaving = {true, 11, true, true, 25, 3};
  r.completed = 3;
  r.nextMayHaveRun = true;
  r.resultCode = 101;
  // Holds a backslash, a line feed and a carriage return. The record is a text of lines, so these
  // have to be escaped when written and restored when read, or the result would break up into
  // further lines.
  r.result = "Message=Send error\\path\nErrorCode=151\r";
  r.verdict = RequestVerdict_Open;
  r.verdictReceipt = 11;
  return r;
}

TEST(RequestRecordTest, RecordReadsBackAsWrittenAndACutOneIsNoRecord) {
  const RequestRecord r = FullRecord();
  const std::string text = FormatRequestRecord(r);
  RequestRecord back;
  // ASSERT stops the test here, since the checks that follow read what the parser filled in.
  ASSERT_TRUE(ParseRequestRecord(text, back)) << text;
  // Comparing the two texts catches a field that the parser drops or changes. It cannot notice one
  // that the formatter leaves out both times, so the single fields are checked against the
  // original values as well.
  EXPECT_EQ(FormatRequestRecord(back), text);
  EXPECT_EQ(back.result, r.result);
  EXPECT_EQ(back.beforeLeaving.receiptNumber, 11);
  EXPECT_TRUE(back.beforeLeaving.receiptOpen);
  EXPECT_EQ(back.verdict, RequestVerdict_Open);
  EXPECT_EQ(back.plan, r.plan);
  // The size has to be settled before the second entry is indexed.
  ASSERT_EQ(back.renumbered.size(), 2u);
  EXPECT_EQ(back.renumbered[1].position, 3);
  EXPECT_EQ(back.renumbered[1].seq, 9);
  EXPECT_EQ(back.beforeLeaving.lastResult, 3);
  EXPECT_EQ(back.completed, 3);
  EXPECT_TRUE(back.nextMayHaveRun);

  RequestRecord none;  // no status taken: none comes back
  none.id = "a";
  // The target still holds the full record from above, whose statuses were taken. The values
  // expected below therefore also show that nothing of an earlier record is left behind after a
  // parse.
  ASSERT_TRUE(ParseRequestRecord(FormatRequestRecord(none), back));
  EXPECT_FALSE(back.atConnection.taken);
  EXPECT_FALSE(back.beforeLeaving.taken);
  // In both fields -1 stands for "not known", which keeps it apart from 0: result code 0 is a run
  // that ended well, and 0 completed commands is a run known to have done nothing.
  EXPECT_EQ(back.resultCode, -1);
  EXPECT_EQ(back.completed, -1);

  // A record cut anywhere is not taken for a shorter one.
  for (size_t cut = 0; cut < text.size(); ++cut)
    EXPECT_FALSE(ParseRequestRecord(text.substr(0, cut), back)) << cut;
  // A key that is not known makes the whole record invalid instead of being skipped, and so does a
  // number that does not parse.
  EXPECT_FALSE(ParseRequestRecord(text + "Unknown=1\n", back));
  EXPECT_FALSE(ParseRequestRecord("Id=a\nFirstSeq=x\nVerdictReceipt=0\n", back));
  // The plan is a list of hexadecimal bytes. An empty element, whether at the end or in the
  // middle, a value above FF and text that is not hexadecimal are all refused, since a plan with
  // an entry lost or altered would shift the positions that numbers are matched to.
  for (const char* plan : {"B0,", "B0,,B3", "B0,1FF", "xy"})
    EXPECT_FALSE(ParseRequestRecord(
        std::string("Id=a\nPlan=") + plan + "\nVerdictReceipt=0\n", back))
        << plan;
  // Both halves of a pair are required, a position may not be negative, 70000 does not fit a
  // 16-bit number, and a trailing comma leaves an empty entry.
  for (const char* renumbered : {"3", "3:", ":4", "-1:4", "3:70000", "3:4,"})
    EXPECT_FALSE(ParseRequestRecord(
        std::string("Id=a\nRenumbered=") + renumbered + "\nVerdictReceipt=0\n", back))
        << renumbered;
  // A record of the earlier layout, with the progress of every command: how
  // far its run got is not known.
  ASSERT_TRUE(ParseRequestRecord(
      "Id=a\nFirstSeq=3\nLastAckedSeq=4\nLastAckedCommand=188\nVerdictReceipt=0\n",
      back));
  // The old progress keys are accepted but not turned into a count: LastAckedSeq=4 after
  // FirstSeq=3 might suggest two commands done, yet completed stays -1.
  EXPECT_EQ(back.firstSeq, 3);
  EXPECT_EQ(back.completed, -1);
}

// Position p of the plan goes out under the first number + p, from a
// renumbering on under its number + the distance; the numbers run 1..0xFFFE.
TEST(RequestRecordTest, NumbersFollowThePlanAndItsRenumberings) {
  RequestRecord r;
  r.plan = {0xB0, 0xB3, 0xB3, 0xB3, 0xBC};
  r.firstSeq = 0xFFFD;
  // With five commands from 0xFFFD on, positions 0 to 4 get 0xFFFD, 0xFFFE, 1, 2 and 3. Position
  // 5, one past the plan, gets 4, the number for leaving fiscal mode.
  EXPECT_EQ(RequestRecord_SeqOf(r, 0), 0xFFFD);
  EXPECT_EQ(RequestRecord_SeqOf(r, 2), 1) << "0xFFFF and 0 are no numbers";
  EXPECT_EQ(RequestRecord_SeqOf(r, 5), 4) << "leaving fiscal mode";
  EXPECT_EQ(RequestRecord_PositionOf(r, 0xFFFE), 1);
  EXPECT_EQ(RequestRecord_PositionOf(r, 3), 4);
  // Looking up a number that belongs to no planned command gives -1. That holds for 5, which lies
  // past the run, and for 0, which the numbering skips.
  EXPECT_EQ(RequestRecord_PositionOf(r, 5), -1);
  EXPECT_EQ(RequestRecord_PositionOf(r, 0), -1);
  // From position 3 on the distance is counted from 40, so position 4 gets 41, while positions
  // before the renumbering keep their numbers. Number 2, which position 3 would have had, now
  // belongs to no position.
  r.renumbered = {{3, 40}};
  EXPECT_EQ(RequestRecord_SeqOf(r, 2), 1);
  EXPECT_EQ(RequestRecord_SeqOf(r, 4), 41);
  EXPECT_EQ(RequestRecord_PositionOf(r, 2), -1) << "never used";
  EXPECT_EQ(RequestRecord_PositionOf(r, 40), 3);
  // Position 3 now reuses 0xFFFE, which position 1 had, and position 4 wraps to 1, which position
  // 2 had. The later position has to win, because the register shows the last number it took.
  r.renumbered = {{3, 0xFFFE}};  // back to a number used before: the later one
  EXPECT_EQ(RequestRecord_PositionOf(r, 0xFFFE), 3);
  EXPECT_EQ(RequestRecord_PositionOf(r, 1), 4);
  // A record without a plan or a first number has no numbers to give: 0 is returned as "no
  // number", and the reverse lookup finds nothing.
  RequestRecord none;
  EXPECT_EQ(RequestRecord_SeqOf(none, 0), 0);
  EXPECT_EQ(RequestRecord_PositionOf(none, 1), -1);
}

// ---- The decision ----------------------------------------------------------

const std::string kDigest = Sha256Hex("SALE: DEPTNR=1; AMOUNT=1\nTENDER\n");
// The two files differ in one amount, which is enough to make the same id a request for another
// file.
const std::string kOtherDigest = Sha256Hex("SALE: DEPTNR=1; AMOUNT=2\nTENDER\n");

// A run that connected to a register with receipt 10 closed and last number
// 20 to print a comment and a receipt of two sales: it planned B0 as 21, the
// comment (its first fiscal command) as 22, the sales as 23 and 24, the
// tender as 25 and leaving fiscal mode as 26.
RequestRecord Attempt(int resultCode) {
  RequestRecord r;
  r.id = "t1";
  r.port = "serial:/dev/x";
  r.digest = kDigest;
  r.atConnection = {true, 10, false, false, 20, 0};
  r.documentLength = 4;
  // Counts from 0 within the document: the comment is command 0 and the first sale, which opens
  // the receipt, is command 1. The plan has B0 in front, so the same sale is at position 2 there.
  r.opensReceipt = 1;
  r.receiptBefore = 10;
  r.plan = {0xB0, 0xB2, 0xB3, 0xB3, 0xBC};
  r.firstSeq = 21;
  // The number after the last planned command, 21 + 5 = 26, which is the one leaving fiscal mode
  // would use.
  r.nextSeq = 26;
  r.firstFiscalSeq = 22;
  r.resultCode = resultCode;
  return r;
}

// The same register and an X report: B0 as 21, the report as 22.
RequestRecord ReportAttempt() {
  RequestRecord r = Attempt(-1);
  r.documentLength = 1;
  r.opensReceipt = -1;
  r.plan = {0xB0, 0xC5};
  r.nextSeq = 23;
  return r;
}

// Builds a status that counts as taken. The result defaults to 0, meaning that the command with
// the last number was accepted; the cases pass another value for a refused one.
RequestStatus Now(INT64 receipt, bool open, bool fiscal, WORD lastSeq, BYTE result = 0) {
  return {true, receipt, open, fiscal, lastSeq, result};
}

// Turns a decision into a word, so that a failed comparison prints names and not enum numbers. The
// switch has no default, and the final return covers a value outside the enum.
const char* KindName(RequestDecisionKind kind) {
  switch (kind) {
    case RequestDecision_RunAsNew:
      return "run";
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
    case RequestDecision_GivenUp:
      return "given up";
  }
  return "?";
}

// The last number the register shows is mapped to a position in the plan, which tells how far the
// run came; its result tells whether that command took effect. Number 23 is position 2, the first
// sale, so with B0 not counted two document commands are done and a resend starts from 2. Number
// 24 with result 1 is the second sale refused, so it starts from 2 again. The receipt number and
// the open flag must agree with this, otherwise nothing is decided.
TEST(RequestRecordTest, EveryResendIsDecidedOnlyFromEvidenceNobodyElseCanHaveChanged) {
  RequestRecord done = Attempt(0);
  // A repeat hands back this stored text unchanged. The receipt number in it is not extracted: the
  // decision reports 0 unless the record has a verdictReceipt of its own.
  done.result = "Message=OK\nLastReceiptNo=11";
  // Codes 1 and 2 are runs that ended without printing anything themselves, so the id may be used
  // again, even with a changed file. That freedom ends once an earlier attempt has printed
  // something, as doneBefore shows in the next records.
  RequestRecord refused = Attempt(1);
  RequestRecord notConnected = Attempt(2);
  RequestRecord refusedAfterComment = Attempt(2);
  refusedAfterComment.doneBefore = 1;
  // Going on inside a receipt depends on the register still being in fiscal mode. Once that has
  // been left, the open receipt may have been changed by others, and the answer is "cannot
  // decide".
  RequestRecord refusedInReceipt = Attempt(2);  // a resend refused in its receipt
  refusedInReceipt.atConnection = {true, 11, true, true, 23, 0};
  refusedInReceipt.doneBefore = 2;
  refusedInReceipt.receiptBefore = 10;
  RequestRecord killedBeforeFiscal = Attempt(-1);
  // Zero says that no fiscal command was sent, so nothing can have printed and even another file
  // is accepted under this id.
  killedBeforeFiscal.firstFiscalSeq = 0;
  RequestRecord leftPrinted = Attempt(101);
  // A status the run took itself before leaving fiscal mode outweighs the current one, so the
  // cases pair it with a register that has moved on. Receipt 11 closed is receiptBefore + 1, which
  // makes it this request's receipt.
  leftPrinted.beforeLeaving = Now(11, false, true, 25);
  RequestRecord leftOpen = Attempt(101);
  leftOpen.beforeLeaving = Now(11, true, true, 24);
  RequestRecord leftUntouched = Attempt(101);
  leftUntouched.beforeLeaving = Now(10, false, true, 21);
  RequestRecord leftAfterComment = Attempt(101);
  // Number 22 with result 0 proves that the comment printed, so a resend starts from command 1.
  // The next record has result 1 at the same number, so the comment did not print and the resend
  // starts from 0.
  leftAfterComment.beforeLeaving = Now(10, false, true, 22);
  RequestRecord leftCommentRefused = Attempt(101);
  leftCommentRefused.beforeLeaving = Now(10, false, true, 22, 1);
  RequestRecord leftStrange = Attempt(101);
  // The counter went from 10 to 12, one more than this request can account for, so the closed
  // receipt cannot be attributed to it.
  leftStrange.beforeLeaving = Now(12, false, true, 25);
  RequestRecord failed = Attempt(101);  // no status before leaving
  // Without a result or a status before leaving, the current status is the whole evidence. Numbers
  // 20 and 21 lie before the first fiscal command, 22, and prove that nothing printed, whatever
  // receipts were rung since. From 22 on the register must still be in fiscal mode for its state
  // to count.
  RequestRecord killed = Attempt(-1);
  RequestRecord resumedInReceipt = Attempt(-1);  // a resend going on after a sale
  // The resend connected to its own open receipt with number 23 and planned the second sale as 24
  // and the tender as 25. Seeing 23 again means that nothing was sent, so it goes on from 2;
  // seeing 24 means the sale ran, so from 3.
  resumedInReceipt.atConnection = {true, 11, true, true, 23, 0};
  resumedInReceipt.doneBefore = 2;
  resumedInReceipt.plan = {0xB3, 0xBC};
  resumedInReceipt.firstSeq = 24;
  resumedInReceipt.firstFiscalSeq = 24;
  resumedInReceipt.nextSeq = 26;
  RequestRecord decidedOpen = Attempt(-1);
  // A verdict once noted is final. The case gives a status that would otherwise count as printed,
  // and the answer is still "open"; the undecided and given-up records are tested in the same way.
  decidedOpen.verdict = RequestVerdict_Open;
  decidedOpen.verdictReceipt = 11;
  RequestRecord decidedUndecided = Attempt(101);
  decidedUndecided.verdict = RequestVerdict_Undecided;
  RequestRecord decidedPrinted = Attempt(0);
  decidedPrinted.verdict = RequestVerdict_Printed;
  decidedPrinted.result = "Message=OK\nLastReceiptNo=11";
  RequestRecord givenUp = Attempt(-1);
  givenUp.verdict = RequestVerdict_GivenUp;
  RequestRecord doneWithReceipt = done;
  doneWithReceipt.verdictReceipt = 11;
  // The plan runs through 0xFFFD, 0xFFFE, 1, 2 and 3. The tender is therefore number 3, and
  // comparing numbers by size would take it for one from before the run.
  RequestRecord wrapped = Attempt(-1);  // the numbers ran over 0xFFFE
  wrapped.atConnection.lastSeq = 0xFFFC;
  wrapped.firstSeq = 0xFFFD;
  wrapped.firstFiscalSeq = 0xFFFE;
  wrapped.nextSeq = 4;
  RequestRecord renumbered = Attempt(-1);  // the second sale went out as 40
  // The tender moves along to 41, so 41 with receipt 11 closed means printed. Number 25, the
  // tender's under the original plan, is no longer evidence of anything.
  renumbered.renumbered = {{3, 40}};
  renumbered.nextSeq = 42;
  RequestRecord offPlan = Attempt(-1);
  // Off the plan a number no longer says which command it belongs to, so even the tender's number
  // decides nothing. The number seen at the connection, 20, still proves that nothing arrived.
  offPlan.offPlan = true;
  RequestRecord receiptWrapped = Attempt(-1);
  // The highest receipt number is followed by 1, so receipt 1 counts as the next receipt and not
  // as one from long ago.
  receiptWrapped.receiptBefore = 99999999;
  const RequestRecord report = ReportAttempt();
  RequestRecord reportLeft = ReportAttempt();
  reportLeft.beforeLeaving = Now(10, false, true, 22);
  RequestRecord reportRefused = ReportAttempt();
  // A result other than 0 at the report's own number means that it was refused, so it may run
  // again. With result 0 it counts as printed, under the unchanged receipt number 10.
  reportRefused.beforeLeaving = Now(10, false, true, 22, 2);

  struct Case {
    const char* name;
    const RequestRecord* record;
    std::string digest;
    RequestStatus now;
    RequestDecisionKind kind;
    INT64 receipt = 0;       // printed, open
    int from = 0;            // run: the commands not sent again
    bool inReceipt = false;  // run: in the open receipt
    // Left at true throughout this table, so the mark is not what decides here; the next test
    // varies it.
    bool held = true;        // the register's mark names the request
  } cases[] = {
      {"no record", nullptr, kDigest, Now(10, false, false, 20),
       RequestDecision_RunAsNew},
      {"ended 1", &refused, kDigest, Now(10, false, false, 20), RequestDecision_RunAsNew},
      {"ended 2, file changed", &notConnected, kOtherDigest, Now(10, false, false, 20),
       RequestDecision_RunAsNew},
      {"ended 2 after the comment printed", &refusedAfterComment, kDigest,
       Now(10, false, false, 20), RequestDecision_RunAsNew, 0, 1},
      {"ended 2 after the comment printed, file changed", &refusedAfterComment,
       kOtherDigest, Now(10, false, false, 20), RequestDecision_OtherFile},
      {"ended 2 in its receipt, still in fiscal mode", &refusedInReceipt, kDigest,
       Now(11, true, true, 23), RequestDecision_RunAsNew, 0, 2, true},
      {"ended 2 in its receipt, fiscal mode left since", &refusedInReceipt, kDigest,
       Now(11, true, false, 23), RequestDecision_CannotDecide},
      {"ended 0", &done, kDigest, Now(14, false, false, 90), RequestDecision_Repeat},
      {"ended 0, its receipt on record", &doneWithReceipt, kDigest,
       Now(14, false, false, 90), RequestDecision_Repeat, 11},
      {"ended 0, other file", &done, kOtherDigest, Now(11, false, false, 27),
       RequestDecision_OtherFile},
      {"printed by an earlier resend", &decidedPrinted, kDigest, Now(30, true, true, 90),
       RequestDecision_Repeat},
      {"given up", &givenUp, kDigest, Now(11, false, true, 25), RequestDecision_GivenUp},
      {"killed before any fiscal command, other file", &killedBeforeFiscal, kOtherDigest,
       Now(10, false, true, 21), RequestDecision_RunAsNew},
      {"killed, other file", &killed, kOtherDigest, Now(10, false, true, 24),
       RequestDecision_OtherFile},
      {"status before leaving: printed", &leftPrinted, kDigest, Now(12, false, false, 40),
       RequestDecision_Printed, 11},
      {"status before leaving: open", &leftOpen, kDigest, Now(11, false, false, 27),
       RequestDecision_Open, 11},
      {"status before leaving: nothing happened", &leftUntouched, kDigest,
       Now(11, false, false, 23), RequestDecision_RunAsNew},
      // A line before the receipt prints before the receipt opens: it is
      // never printed again.
      {"status before leaving: the comment printed", &leftAfterComment, kDigest,
       Now(11, false, false, 23), RequestDecision_RunAsNew, 0, 1},
      {"status before leaving: the comment refused", &leftCommentRefused, kDigest,
       Now(11, false, false, 23), RequestDecision_RunAsNew},
      {"status before leaving: two receipts more", &leftStrange, kDigest,
       Now(12, false, false, 26), RequestDecision_CannotDecide},
      {"still in fiscal mode, printed", &killed, kDigest, Now(11, false, true, 25),
       RequestDecision_Printed, 11},
      {"still in fiscal mode, the first sale ran", &killed, kDigest,
       Now(11, true, true, 23), RequestDecision_RunAsNew, 0, 2, true},
      {"still in fiscal mode, the second sale refused", &killed, kDigest,
       Now(11, true, true, 24, 1), RequestDecision_RunAsNew, 0, 2, true},
      {"still in fiscal mode, the tender refused", &killed, kDigest,
       Now(11, true, true, 25, 1), RequestDecision_RunAsNew, 0, 3, true},
      {"still in fiscal mode, the comment printed", &killed, kDigest,
       Now(10, false, true, 22), RequestDecision_RunAsNew, 0, 1},
      {"still in fiscal mode, nothing printed", &killed, kDigest,
       Now(10, false, true, 21), RequestDecision_RunAsNew},
      {"still in fiscal mode at leaving's number, refused", &killed, kDigest,
       Now(11, false, true, 26, 1), RequestDecision_Printed, 11},
      {"still in fiscal mode at leaving's number, accepted", &killed, kDigest,
       Now(11, false, true, 26), RequestDecision_CannotDecide},
      {"the comment ran, yet a receipt is open", &killed, kDigest,
       Now(11, true, true, 22), RequestDecision_CannotDecide},
      {"a sale ran, yet no receipt is open", &killed, kDigest, Now(10, false, true, 23),
       RequestDecision_CannotDecide},
      {"a resend going on in its receipt, killed at once", &resumedInReceipt, kDigest,
       Now(11, true, true, 23), RequestDecision_RunAsNew, 0, 2, true},
      {"a resend going on in its receipt, the sale ran", &resumedInReceipt, kDigest,
       Now(11, true, true, 24), RequestDecision_RunAsNew, 0, 3, true},
      {"a resend going on in its receipt, closed", &resumedInReceipt, kDigest,
       Now(11, false, true, 25), RequestDecision_Printed, 11},
      {"a resend going on in its receipt, out of fiscal mode", &resumedInReceipt, kDigest,
       Now(11, true, false, 23), RequestDecision_CannotDecide},
      // The trap: a receipt closed after fiscal mode was left may be the
      // cashier's, rung at the keyboard.
      {"closed after fiscal mode was left", &killed, kDigest, Now(11, false, false, 25),
       RequestDecision_CannotDecide},
      {"failed, closed after fiscal mode was left", &failed, kDigest,
       Now(11, false, false, 27), RequestDecision_CannotDecide},
      {"in fiscal mode, but another computer sent last", &killed, kDigest,
       Now(11, false, true, 40), RequestDecision_CannotDecide},
      {"nothing of this run arrived, the cashier rang one", &killed, kDigest,
       Now(11, false, false, 20), RequestDecision_RunAsNew},
      {"only entering fiscal mode arrived, the cashier rang one", &killed, kDigest,
       Now(11, false, false, 21), RequestDecision_RunAsNew},
      {"open stays open", &decidedOpen, kDigest, Now(11, false, true, 25),
       RequestDecision_Open, 11},
      {"open, other file", &decidedOpen, kOtherDigest, Now(11, false, true, 25),
       RequestDecision_OtherFile},
      {"undecided stays undecided", &decidedUndecided, kDigest, Now(11, false, true, 25),
       RequestDecision_CannotDecide},
      {"numbers run over: printed", &wrapped, kDigest, Now(11, false, true, 3),
       RequestDecision_Printed, 11},
      {"numbers run over: below the first fiscal command", &wrapped, kDigest,
       Now(11, false, false, 0xFFFD), RequestDecision_RunAsNew},
      {"numbers run over: past the run", &wrapped, kDigest, Now(11, false, true, 5),
       RequestDecision_CannotDecide},
      {"renumbered: printed", &renumbered, kDigest, Now(11, false, true, 41),
       RequestDecision_Printed, 11},
      {"renumbered: a number the plan gave up", &renumbered, kDigest,
       Now(11, false, true, 25), RequestDecision_CannotDecide},
      {"off its plan", &offPlan, kDigest, Now(11, false, true, 25),
       RequestDecision_CannotDecide},
      {"off its plan, nothing arrived", &offPlan, kDigest, Now(10, false, false, 20),
       RequestDecision_RunAsNew},
      {"receipt numbers run over", &receiptWrapped, kDigest, Now(1, false, true, 25),
       RequestDecision_Printed, 1},
      // A report shows in no counter: its own number with result 0 is the
      // evidence that it ran.
      {"report ran, still in fiscal mode", &report, kDigest, Now(10, false, true, 22),
       RequestDecision_Printed, 10},
      {"report ran before fiscal mode was left", &reportLeft, kDigest,
       Now(10, false, false, 23), RequestDecision_Printed, 10},
      {"report refused", &reportRefused, kDigest, Now(10, false, false, 23),
       RequestDecision_RunAsNew},
      {"report not yet sent", &report, kDigest, Now(10, false, true, 21),
       RequestDecision_RunAsNew},
      {"report's number, fiscal mode left since", &report, kDigest,
       Now(10, false, false, 22), RequestDecision_CannotDecide},
      {"report's number, a receipt open", &report, kDigest, Now(11, true, true, 22),
       RequestDecision_CannotDecide},
  };
  // The checks branch on the expected kind, not on the one returned, so a wrong kind still has its
  // expected details compared. The receipt number and the resume point are compared just for the
  // kinds that carry them.
  for (const Case& c : cases) {
    const RequestDecision d = DecideRequest(c.record, c.digest, c.now, c.held);
    EXPECT_STREQ(KindName(d.kind), KindName(c.kind)) << c.name;
    if (c.kind == RequestDecision_Printed || c.kind == RequestDecision_Open) {
      EXPECT_EQ(d.receiptNumber, c.receipt) << c.name;
    }
    if (c.kind == RequestDecision_Repeat) {
      // The record pointer is null in the "no record" case alone, which expects a new run and so
      // does not get here.
      EXPECT_EQ(d.result, c.record->result) << c.name;
      EXPECT_EQ(d.receiptNumber, c.receipt) << c.name;
    }
    if (c.kind == RequestDecision_RunAsNew) {
      EXPECT_EQ(d.resumeFrom, c.from) << c.name;
      EXPECT_EQ(d.receiptOpen, c.inReceipt) << c.name;
    }
  }
}

// A register that restarts forgets its numbering and shows number 0, so the
// number no longer says which command ran. Where the register stayed in the
// fiscal mode the run left it in, and its mark shows that no other file
// reached it since, the run's own count of the commands it got done and the
// receipt decide; where either proof is missing, nothing is decided.
TEST(RequestRecordTest, ARegisterThatForgotItsNumberingIsDecidedFromTheRunsCount) {
  // Attempt's plan: B0 21, comment 22, sales 23 and 24, tender 25.
  const auto ranUpTo = [](int completed, bool nextMayHaveRun) {
    RequestRecord r = Attempt(101);
    r.completed = completed;
    r.nextMayHaveRun = nextMayHaveRun;
    return r;
  };
  // Three plan commands less B0 leave two document commands done, so the resend goes on from 2,
  // provided that receipt 11 is open. No receipt, or number 12, contradicts the count.
  const RequestRecord firstSaleDone = ranUpTo(3, false);
  const RequestRecord commentDone = ranUpTo(2, false);
  // This doubt can be settled because the first sale opens the receipt: receipt 11 open shows that
  // it ran, and 10 still closed shows that it did not.
  const RequestRecord firstSaleInDoubt = ranUpTo(2, true);
  // The receipt is open whether or not the second sale ran, so the status cannot tell the two
  // apart, and guessing could charge the item twice or leave it out.
  const RequestRecord secondSaleInDoubt = ranUpTo(3, true);
  const RequestRecord tenderInDoubt = ranUpTo(4, true);
  // The run sent nothing, so a register found in fiscal mode was not put there by it, and the mode
  // proves nothing about this request. With the entry in doubt, as in the next record, the mode
  // found is taken as the run's own.
  const RequestRecord enterNotSent = ranUpTo(0, false);
  const RequestRecord enterInDoubt = ranUpTo(0, true);
  // Without a count, the closed receipt 10 leaves open whether the comment printed, since a
  // comment moves no counter.
  const RequestRecord killed = Attempt(-1);        // no count: killed outright
  // Here the first document command of the plan opens a receipt, so receipt 10 still closed proves
  // that nothing printed, even without a count. With a receipt open, the number of sales in it
  // remains unknown.
  RequestRecord killedAfterComment = Attempt(-1);  // a resend from the first sale on
  killedAfterComment.doneBefore = 1;
  killedAfterComment.plan = {0xB0, 0xB3, 0xB3, 0xBC};
  killedAfterComment.firstFiscalSeq = 22;
  killedAfterComment.nextSeq = 25;
  // A resend that went on in its receipt from a register showing 0.
  RequestRecord resumedAtZero = Attempt(-1);
  resumedAtZero.atConnection = {true, 11, true, true, 0, 0};
  resumedAtZero.doneBefore = 2;
  resumedAtZero.plan = {0xB3, 0xBC};
  resumedAtZero.firstSeq = 2;
  resumedAtZero.firstFiscalSeq = 2;
  resumedAtZero.nextSeq = 4;
  // A count of 0 replaces the missing evidence: nothing was sent, so the resend may go on from
  // command 2 in the same receipt.
  RequestRecord resumedAtZeroNothingSent = resumedAtZero;
  resumedAtZeroNothingSent.completed = 0;
  // The status before leaving settles this one, so the case needs neither the mark nor fiscal mode
  // now, and a current number of 30 does no harm.
  RequestRecord leftAfterTender = tenderInDoubt;  // then fiscal mode was left
  leftAfterTender.beforeLeaving = Now(11, false, true, 0);
  RequestRecord leftInReceipt = firstSaleDone;
  leftInReceipt.beforeLeaving = Now(11, true, true, 0);
  RequestRecord report = ReportAttempt();
  report.resultCode = 101;
  // B0 and the report are both done, which proves the report printed although no counter moved.
  report.completed = 2;
  RequestRecord reportInDoubt = report;
  // B0 alone is certain. Neither the receipt counter nor the forgotten number shows whether the
  // report followed, so this stays undecided.
  reportInDoubt.completed = 1;
  reportInDoubt.nextMayHaveRun = true;

  struct Case {
    const char* name;
    const RequestRecord* record;
    RequestStatus now;
    // Whether the register's mark still names this request. Losing it means that another file may
    // have reached the register since, and the run's count then no longer describes its state.
    bool held;
    RequestDecisionKind kind;
    INT64 receipt = 0;       // printed, open
    int from = 0;            // run: the commands not sent again
    bool inReceipt = false;  // run: in the open receipt
  } cases[] = {
      {"receipt open, the first sale done: finished", &firstSaleDone,
       Now(11, true, true, 0), true, RequestDecision_RunAsNew, 0, 2, true},
      {"receipt open, but the mark is gone", &firstSaleDone, Now(11, true, true, 0),
       false, RequestDecision_CannotDecide},
      {"receipt open, out of fiscal mode", &firstSaleDone, Now(11, true, false, 0), true,
       RequestDecision_CannotDecide},
      {"the first sale done, yet the receipt shows none", &firstSaleDone,
       Now(10, false, true, 0), true, RequestDecision_CannotDecide},
      {"the first sale done, another receipt open", &firstSaleDone,
       Now(12, true, true, 0), true, RequestDecision_CannotDecide},
      {"receipt closed with the number before: from the first sale", &commentDone,
       Now(10, false, true, 0), true, RequestDecision_RunAsNew, 0, 1},
      {"receipt closed with the number before, but the mark is gone", &commentDone,
       Now(10, false, true, 0), false, RequestDecision_CannotDecide},
      {"receipt closed with the number before, out of fiscal mode", &commentDone,
       Now(10, false, false, 0), true, RequestDecision_CannotDecide},
      {"the first sale in doubt, no receipt: it did not run", &firstSaleInDoubt,
       Now(10, false, true, 0), true, RequestDecision_RunAsNew, 0, 1},
      {"the first sale in doubt, its receipt open: it ran", &firstSaleInDoubt,
       Now(11, true, true, 0), true, RequestDecision_RunAsNew, 0, 2, true},
      {"the second sale in doubt: the receipt cannot show it", &secondSaleInDoubt,
       Now(11, true, true, 0), true, RequestDecision_CannotDecide},
      {"the tender in doubt, the receipt closed: printed", &tenderInDoubt,
       Now(11, false, true, 0), true, RequestDecision_Printed, 11},
      {"the tender in doubt, the receipt open: it may have paid part", &tenderInDoubt,
       Now(11, true, true, 0), true, RequestDecision_CannotDecide},
      {"fiscal mode never entered by the run", &enterNotSent, Now(10, false, true, 0),
       true, RequestDecision_CannotDecide},
      {"entering fiscal mode in doubt: it entered", &enterInDoubt,
       Now(10, false, true, 0), true, RequestDecision_RunAsNew},
      {"no count, a line before the receipt", &killed, Now(10, false, true, 0), true,
       RequestDecision_CannotDecide},
      {"no count, nothing before the receipt, none opened", &killedAfterComment,
       Now(10, false, true, 0), true, RequestDecision_RunAsNew, 0, 1},
      {"no count, nothing before the receipt, one open", &killedAfterComment,
       Now(11, true, true, 0), true, RequestDecision_CannotDecide},
      // Showing 0 at the connection and again now proves nothing: a second
      // restart may have come after the run's commands.
      {"went on from 0, 0 again, no count", &resumedAtZero, Now(11, true, true, 0), true,
       RequestDecision_CannotDecide},
      {"went on from 0, 0 again, nothing sent", &resumedAtZeroNothingSent,
       Now(11, true, true, 0), true, RequestDecision_RunAsNew, 0, 2, true},
      // Read before leaving by the run itself, which held the register.
      {"0 before leaving, the tender in doubt, closed", &leftAfterTender,
       Now(11, false, false, 30), false, RequestDecision_Printed, 11},
      {"0 before leaving, the receipt open", &leftInReceipt, Now(11, true, false, 30),
       false, RequestDecision_Open, 11},
      {"a report done by the run's count", &report, Now(10, false, true, 0), true,
       RequestDecision_Printed, 10},
      {"a report in doubt", &reportInDoubt, Now(10, false, true, 0), true,
       RequestDecision_CannotDecide},
  };
  for (const Case& c : cases) {
    // The digest is that of the recorded file in these cases, so a refusal here cannot come from a
    // changed file.
    const RequestDecision d = DecideRequest(c.record, kDigest, c.now, c.held);
    EXPECT_STREQ(KindName(d.kind), KindName(c.kind)) << c.name;
    if (c.kind == RequestDecision_Printed || c.kind == RequestDecision_Open) {
      EXPECT_EQ(d.receiptNumber, c.receipt) << c.name;
    }
    if (c.kind == RequestDecision_RunAsNew) {
      EXPECT_EQ(d.resumeFrom, c.from) << c.name;
      EXPECT_EQ(d.receiptOpen, c.inReceipt) << c.name;
    }
  }
}

}  // namespace
