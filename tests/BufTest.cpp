/*
 * Exercises BUF in memory and through the files it writes: appending, copying, removing, misuse
 * and dumps. Bytes turns a buffer into a vector so that whole contents compare at once, and
 * InternalErrorCode turns the exception of a wrong call into a number the tests can compare. Each
 * test builds its own buffers, so they run in any order.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "base/Buf.h"
#include "base/DriverException.h"

using namespace zkr;

namespace {

std::vector<BYTE> Bytes(const BUF& b) {
  std::vector<BYTE> v;
  for (DWORD i = 0; i < b.GetSize(); ++i) v.push_back(b[i]);
  return v;
}

// Returns 0 when the call raises nothing, which fails a comparison with 99; an exception of
// another type passes through to the test framework.
int InternalErrorCode(void (*misuse)(BUF&), BUF& b) {
  try {
    misuse(b);
  } catch (const DriverException& e) {
    EXPECT_EQ(e.Message.rfind("Internal error (file: 'src/Buf' line: ", 0), 0u)
        << e.Message;
    return e.ErrorCode;
  }
  return 0;
}

}  // namespace

TEST(BufTest, AppendsWordsLowByteFirstAndRunsOfBytes) {
  BUF b;
  b.AddWORD(0x0102);
  // A count of zero must append nothing.
  b.AddBYTE(0x20, 0);
  b.AddBYTE(0x20, 3);
  b.AddString("AB");
  const BYTE raw[] = {0xFF, 0x00};
  b.AddBytes(raw, 2);
  BUF copy(b);
  b.AddBUF(copy);
  std::vector<BYTE> once = {0x02, 0x01, 0x20, 0x20, 0x20, 'A', 'B', 0xFF, 0x00};
  std::vector<BYTE> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(Bytes(b), twice);
  EXPECT_EQ(Bytes(copy), once);  // copies are independent
}

TEST(BufTest, RemoveAtAndCopyTo) {
  BUF b(std::string("0123456789"));
  BYTE target[4] = {0};
  EXPECT_EQ(b.CopyTo(target, 4), 4u);
  EXPECT_EQ(std::string(target, target + 4), "0123");
  // Removing nothing at index 10, equal to the size, is accepted.
  b.RemoveAt(10, 0);
  b.RemoveAt(2, 3);
  EXPECT_EQ(Bytes(b), Bytes(BUF(std::string("0156789"))));
  b.RemoveAt(0, b.GetSize());
  EXPECT_EQ(b.GetSize(), 0u);
  BUF small(std::string("xy"));
  // Only the 2 bytes present are copied, though the target has room for 4.
  EXPECT_EQ(small.CopyTo(target, 4), 2u);
}

TEST(BufTest, MisuseRaisesInternalErrorAndLeavesBufferUnchanged) {
  struct Case {
    const char* name;
    void (*misuse)(BUF&);
  } cases[] = {
      {"index equal to size", [](BUF& b) { b[b.GetSize()]; }},
      {"const index past end", [](BUF& b) { static_cast<const BUF&>(b)[99]; }},
      {"RemoveAt past end", [](BUF& b) { b.RemoveAt(1, b.GetSize()); }},
      {"AddBytes null", [](BUF& b) { b.AddBytes(nullptr, 1); }},
      {"CopyTo null", [](BUF& b) { b.CopyTo(nullptr, 1); }},
      {"construct from null", [](BUF&) { BUF(nullptr, 0); }},
  };
  for (const Case& c : cases) {
    // A fresh buffer for each case, so that the size check sees that case's effect alone.
    BUF b(std::string("abc"));
    EXPECT_EQ(InternalErrorCode(c.misuse, b), 99) << c.name;
    EXPECT_EQ(b.GetSize(), 3u) << c.name;
  }
  BUF empty;
  EXPECT_EQ(InternalErrorCode([](BUF& b) { b[0]; }, empty), 99);
}

TEST(BufTest, HexDumpOfSeventeenBytes) {
  TempDir dir;
  BUF b;
  b.AddBYTE(0x41, 17);
  b.SerializeText(dir.File("dump.txt"));
  std::string hex16;
  for (int i = 0; i < 16; ++i) hex16 += "41 ";
  std::string line1 = "  " + hex16 + "  " + std::string(16, 'A') + "\n";
  // The 15 absent bytes take 3 columns each, 45 spaces, which keeps the text column aligned with
  // the full row.
  std::string line2 = "  41 " + std::string(45, ' ') + "  A\n";
  EXPECT_EQ(dir.Read("dump.txt"), line1 + line2);
  BUF().SerializeText(dir.File("empty.txt"));
  EXPECT_EQ(dir.Read("empty.txt"), "");
  b.SerializeBinary(dir.File("raw.bin"));
  EXPECT_EQ(dir.Read("raw.bin"), std::string(17, 'A'));
}
