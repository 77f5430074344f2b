#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScriptedPeer.h"
#include "base/DriverException.h"
#include "link/ProtocolFormatting.h"

using namespace zkr;

namespace {

// A literal passed here becomes a std::string up to its first NUL, so frames containing 0x00 are
// given as byte lists instead.
BUF Text(const std::string& s) { return BUF(s); }

// Takes a plain function pointer, so only lambdas without captures can be passed. A result of 0
// means nothing was thrown; an exception of another type is not caught here and fails the test.
int ErrorCodeOf(void (*f)()) {
  try {
    f();
  } catch (const DriverException& e) {
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // line number after it free to change.
    EXPECT_EQ(e.Message.rfind("Internal error (file: 'src/ProtocolFormatting' line: ", 0),
              0u)
        << e.Message;
    return e.ErrorCode;
  }
  return 0;
}

}  // namespace

TEST(ProtocolFormatting7400Test, BuildsTheKnownFrames) {
  BYTE x = 0;
  BYTE s = 0;
  // The first check byte is the XOR of the input: 61^62^63 = 60. The second brings the sum of
  // input and XOR byte to 0 modulo 256: 61+62+63+60 = 186 hex, low byte 86, and 100-86 = 7A.
  ProtocolFormatter_7400::CalcCRC(Text("abc"), 3, x, s);
  EXPECT_EQ(x, 0x60);
  EXPECT_EQ(s, 0x7A);

  ProtocolFormatter_7400 f(false);
  EXPECT_EQ(HexOf(f.BuildDataSendRequestFrame(1, 0xB0)), "D0 01 B0 61 1E");
  EXPECT_EQ(HexOf(f.BuildDataReadRequestFrame(1, 0xD1)), "D9 01 D1 09 4C");
  EXPECT_EQ(HexOf(f.BuildResponseFrame(ACK)), "D9 06 DF 42");
  EXPECT_EQ(HexOf(f.BuildResponseFrame(NAK)), "D9 15 CC 46");
  EXPECT_EQ(HexOf(f.BuildEofFrame()), "FF FF 00 02");
  EXPECT_EQ(HexOf(f.BuildDataFrame(BytesOf({0x01, 0x00, 0x41, 0x42}))),
            "01 00 41 42 02 7A");
  EXPECT_EQ(f.GetResponseFrameSize(), 4);
  EXPECT_EQ(f.GetEofFrameSize(), 4);
  EXPECT_EQ(f.GetDataFrameSize(15 + 2), 19);
  // 0xFFFF + 2 is 0x10001, which keeps only its low 16 bits, 1. Sizes are therefore right only for
  // payloads up to 0xFFFD bytes.
  EXPECT_EQ(f.GetDataFrameSize(0xFFFF), 1);  // 16-bit arithmetic
}

TEST(ProtocolFormatting7400Test, ParsesResponseFrames) {
  struct Case {
    std::vector<BYTE> frame;
    bool skipCrcCheck;
    BYTE expected;
  } cases[] = {
      {{0xD9, 0x06, 0xDF, 0x42}, false, ACK},
      {{0xD9, 0x15, 0xCC, 0x46}, false, NAK},
      {{0xD9, 0x0B, 0xD2, 0x4A}, false, BSY},
      {{0xD9, 0x07, 0xDE, 0x42}, false, GARBAGE},  // valid check bytes, unknown code
      {{0x00, 0x06, 0x06, 0xF4}, false, ACK},      // first byte is not examined
      {{0xD9, 0x06, 0xDF, 0x43}, false, GARBAGE},  // bad sum byte
      {{0xD9, 0x06, 0xDE, 0x42}, false, GARBAGE},  // bad xor byte
      {{0xD9, 0x06, 0x00, 0x00}, true, ACK},       // check bytes skipped
      {{0xD9, 0x06, 0xDF}, false, GARBAGE},        // short
      {{0xD9, 0x06, 0xDF}, true, GARBAGE},         // length counts even when skipping
      {{0xD9, 0x06, 0xDF, 0x42, 0x00}, true, GARBAGE},
      {{}, false, GARBAGE},
  };
  for (const Case& c : cases) {
    ProtocolFormatter_7400 f(c.skipCrcCheck);
    EXPECT_EQ(f.ParseResponseFrame(BytesOf(c.frame)), c.expected)
        << HexOf(BytesOf(c.frame)) << " skip=" << c.skipCrcCheck;
  }
}

TEST(ProtocolFormatting7400Test, ParsesDataAndEofFrames) {
  struct Case {
    std::vector<BYTE> frame;
    bool skipCrcCheck;
    BYTE expected;
    // The sentinel separates a buffer that was emptied by a valid frame without payload from one
    // that a rejected frame left alone; comparing with an empty buffer could not.
    std::string payload;  // after a successful parse; "untouched" otherwise
  } cases[] = {
      {{0x01, 0x00, 0x41, 0x42, 0x02, 0x7A}, false, ACK, "01 00 41 42"},
      {{0x01, 0x00, 0x41, 0x42, 0x02, 0x7B}, false, GARBAGE, "untouched"},
      {{0x01, 0x00, 0x41, 0x42, 0x00, 0x00}, true, ACK, "01 00 41 42"},
      {{0x00, 0x00}, false, ACK, ""},
  };
  for (const Case& c : cases) {
    ProtocolFormatter_7400 f(c.skipCrcCheck);
    BUF data(std::string("untouched"));
    EXPECT_EQ(f.ParseDataFrame(BytesOf(c.frame), data), c.expected)
        << HexOf(BytesOf(c.frame));
    std::string got = data == BUF(std::string("untouched")) ? "untouched" : HexOf(data);
    EXPECT_EQ(got, c.payload) << HexOf(BytesOf(c.frame));
  }

  struct EofCase {
    std::vector<BYTE> frame;
    // Skipping relaxes the check bytes only: the FF FF marker and the length of four are still
    // required.
    bool skipCrcCheck;
    BYTE expected;
  } eofCases[] = {
      {{0xFF, 0xFF, 0x00, 0x02}, false, ACK},
      {{0xFF, 0xFF, 0x00, 0x03}, false, GARBAGE},
      {{0xFF, 0xFE, 0x01, 0x02}, false, GARBAGE},  // check bytes right, marker wrong
      {{0xFF, 0xFE, 0x00, 0x00}, true, GARBAGE},
      {{0xFF, 0xFF, 0x12, 0x34}, true, ACK},
      {{0xFF, 0xFF, 0x00}, true, GARBAGE},
  };
  for (const EofCase& c : eofCases) {
    ProtocolFormatter_7400 f(c.skipCrcCheck);
    EXPECT_EQ(f.ParseEofFrame(BytesOf(c.frame)), c.expected)
        << HexOf(BytesOf(c.frame)) << " skip=" << c.skipCrcCheck;
  }
}

TEST(ProtocolFormatting6100Test, BuildsTheKnownFramesAndTheRunningTotal) {
  ProtocolFormatter_6100 f(false);
  BYTE ss1 = 0;
  BYTE ss2 = 0;
  // The check value is the negated low byte of the sum, sent as two upper-case hex letters:
  // 61+62+63 = 126 hex, and 100-26 = DA. With false as the last argument the running total stays
  // at 0.
  f.CalcCRC(Text("abc"), 3, ss1, ss2, false);
  EXPECT_EQ(ss1, 'D');
  EXPECT_EQ(ss2, 'A');
  EXPECT_EQ(f.GetTotalCRC(), 0);

  EXPECT_EQ(HexOf(f.BuildDataSendRequestFrame(1, 0xB0)), "02 B0 34 45 03");
  // The first argument does not reach the 6100 frame: 7 here gives the same bytes as 1 above. The
  // check letters cover 02 and B0, whose sum B2 negates to 4E.
  EXPECT_EQ(HexOf(f.BuildDataReadRequestFrame(7, 0xB0)), "02 B0 34 45 03");
  // Payload bytes travel as hex letters, and the check is taken over those letters, not the raw
  // bytes: 30+31+30+30+34+31 = 126 hex, giving DA.
  EXPECT_EQ(HexOf(f.BuildDataFrame(BytesOf({0x01, 0x00, 0x41}))),
            "30 31 30 30 34 31 44 41 0D");
  EXPECT_EQ(HexOf(f.BuildEofFrame()), "44 41 1A");

  // Two data frames after one request: the EOF carries the sum of both
  // check values (0xDA + 0x74 = 0x4E); a request in between restarts it.
  f.BuildDataSendRequestFrame(1, 0xB2);
  EXPECT_EQ(HexOf(f.BuildDataFrame(BytesOf({0x01, 0x00, 0x41}))),
            "30 31 30 30 34 31 44 41 0D");
  EXPECT_EQ(HexOf(f.BuildDataFrame(BytesOf({0x01, 0x00, 0x41, 0x42}))),
            "30 31 30 30 34 31 34 32 37 34 0D");
  EXPECT_EQ(HexOf(f.BuildEofFrame()), "34 45 1A");
  f.BuildDataSendRequestFrame(1, 0xB2);
  EXPECT_EQ(HexOf(f.BuildEofFrame()), "30 30 1A");
  // No request is built in between, so this frame adds its 74 to the total of 0 left by the
  // request above.
  f.BuildDataFrame(BytesOf({0x01, 0x00, 0x41, 0x42}));
  EXPECT_EQ(HexOf(f.BuildEofFrame()), "37 34 1A");

  EXPECT_EQ(HexOf(f.BuildResponseFrame(ACK)), "06");
  EXPECT_EQ(HexOf(f.BuildResponseFrame(NAK)), "15");
  EXPECT_EQ(f.GetResponseFrameSize(), 1);
  EXPECT_EQ(f.GetEofFrameSize(), 3);
  // Two letters per payload byte, two check letters and one terminator: 2*17 + 3 = 37.
  EXPECT_EQ(f.GetDataFrameSize(15 + 2), 37);
}

TEST(ProtocolFormatting6100Test, ParsesResponseAndEofFrames) {
  struct Case {
    std::vector<BYTE> frame;
    BYTE expected;
  } responses[] = {
      {{0x06}, ACK},     {{0x15}, NAK},           {{0x1B}, BSY}, {{0x0B}, GARBAGE},
      {{0x07}, GARBAGE}, {{0x06, 0x06}, GARBAGE}, {{}, GARBAGE},
  };
  for (const Case& c : responses) {
    ProtocolFormatter_6100 f(false);
    EXPECT_EQ(f.ParseResponseFrame(BytesOf(c.frame)), c.expected)
        << HexOf(BytesOf(c.frame));
  }
  Case eofs[] = {
      {{0x44, 0x41, 0x1A}, ACK},
      {{0x00, 0x00, 0x1A}, ACK},  // the total letters are not examined
      {{0x44, 0x41, 0x0D}, GARBAGE},
      {{0x41, 0x1A}, GARBAGE},
      {{0x44, 0x41, 0x1A, 0x1A}, GARBAGE},
  };
  for (const Case& c : eofs) {
    ProtocolFormatter_6100 f(false);
    EXPECT_EQ(f.ParseEofFrame(BytesOf(c.frame)), c.expected) << HexOf(BytesOf(c.frame));
  }
}

TEST(ProtocolFormatting6100Test, ParsesDataFrames) {
  struct Case {
    std::string frame;
    bool skipCrcCheck;
    BYTE expected;
    // The check letters are compared as characters, which is why "da" fails where "DA" passes.
    // They are computed over the letters as received, so "01004a" needs AA, while upper-case
    // "01004A" would need a different pair.
    std::string payload;  // "untouched" when the output must not change
  } cases[] = {
      {"010041DA\r", false, ACK, "01 00 41"},
      {"010041da\r", false, GARBAGE, "untouched"},  // check letters must be upper case
      {"010041DB\r", false, GARBAGE, "untouched"},
      {"010041DB\r", true, ACK, "01 00 41"},
      {"01004aAA\r", false, ACK, "01 00 4A"},     // lower-case payload letters decode
      {"0100G1C7\r", false, ACK, "01 00 01"},     // a non-hex letter reads as 0
      {"010041DAX", false, ACK, "01 00 41"},      // terminator not examined
      {"01004DA\r", true, GARBAGE, "untouched"},  // odd number of letters
      {"00\r", false, ACK, ""},
  };
  for (const Case& c : cases) {
    ProtocolFormatter_6100 f(c.skipCrcCheck);
    BUF data(std::string("untouched"));
    EXPECT_EQ(f.ParseDataFrame(Text(c.frame), data), c.expected) << c.frame;
    std::string got = data == BUF(std::string("untouched")) ? "untouched" : HexOf(data);
    EXPECT_EQ(got, c.payload) << c.frame;
    // Only building data frames may feed the total; if parsing did too, a later EOF frame would
    // carry a wrong sum.
    EXPECT_EQ(f.GetTotalCRC(), 0)
        << "received frames never change the total: " << c.frame;
  }
}

TEST(ProtocolFormattingTest, MisuseIsAnInternalError) {
  void (*misuses[])() = {
      [] { ProtocolFormatter_6100::HexDigitToLetter(16); },
      [] { ProtocolFormatter_7400::CheckCRC(BytesOf({0x00}), 1); },
      [] {
        ProtocolFormatter_6100 f(false);
        f.CheckCRC(Text("00"), 2);
      },
      [] {
        ProtocolFormatter_6100 f(true);
        BUF data;
        f.ParseDataFrame(Text("0\r"), data);
      },
  };
  for (auto misuse : misuses) EXPECT_EQ(ErrorCodeOf(misuse), 99);
  EXPECT_EQ(MakeFormatter(ProtocolFormatting(2), false), nullptr);
}

// The factory makes the formatting asked for, each with its own total.
TEST(ProtocolFormattingTest, MakesTheFormattingAskedFor) {
  std::unique_ptr<IProtocolFormatter> f = MakeFormatter(ProtocolFormatting_7400, false);
  EXPECT_EQ(HexOf(f->BuildDataSendRequestFrame(1, 0xB2)), "D0 01 B2 63 1A");
  EXPECT_EQ(f->GetDataFrameSize(17), 19);
  EXPECT_EQ(f->ParseResponseFrame(BytesOf({0xD9, 0x06, 0xDF, 0x42})), ACK);

  f = MakeFormatter(ProtocolFormatting_6100, false);
  EXPECT_EQ(HexOf(f->BuildDataSendRequestFrame(1, 0xB2)), "02 B2 34 43 03");
  EXPECT_EQ(HexOf(f->BuildDataFrame(BytesOf({0x01, 0x00, 0x41, 0x42}))),
            "30 31 30 30 34 31 34 32 37 34 0D");
  EXPECT_EQ(HexOf(f->BuildEofFrame()), "37 34 1A");
  EXPECT_EQ(f->GetDataFrameSize(17), 37);
  EXPECT_EQ(f->ParseResponseFrame(BytesOf({0x1B})), BSY);
  BUF data;
  EXPECT_EQ(f->ParseDataFrame(Text("010041DA\r"), data), ACK);
  EXPECT_EQ(f->ParseEofFrame(Text("DA\x1A")), ACK);

  // A formatter made afresh starts its total at 0.
  EXPECT_EQ(HexOf(MakeFormatter(ProtocolFormatting_6100, false)->BuildEofFrame()),
            "30 30 1A");
}
