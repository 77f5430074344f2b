/*
 * Checks fixed-point numbers held as a 64-bit mantissa and a count of decimal places: parsing,
 * printing, scaling, arithmetic, rounding, comparison and BCD conversion. Most tests walk a table
 * of inputs and expected results, and the round trips at the end run over generated values. Calls
 * that must fail go through a helper which turns the driver's exception into a plain record, and
 * two checkers then tell a bad number in a command file from an internal error. Results are mostly
 * compared as mantissa and places together, so a right value in the wrong representation fails
 * too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/Decimal.h"
#include "base/DriverException.h"
#include "base/Globals.h"

using namespace zkr;

namespace {

// These bound the mantissa, not the value. The range is lopsided: the smallest has no positive
// counterpart, so negating it or taking its magnitude in 64 bits overflows, which is why it turns
// up in so many tables.
constexpr INT64 kMax = std::numeric_limits<INT64>::max();
constexpr INT64 kMin = std::numeric_limits<INT64>::min();

// What an operation raised, and whether it flagged the command file.
struct Outcome {
  bool raised = false;
  int code = 0;
  std::string message;
  bool commandFileAtFault = false;
};

// Only DriverException is caught; any other exception leaves the helper and fails the test. When
// nothing is raised the record keeps its defaults, code 0 and no message, so both checkers below
// fail on it.
Outcome Attempt(const std::function<void()>& op) {
  Outcome o;
  try {
    op();
  } catch (const DriverException& e) {
    o.raised = true;
    o.code = e.ErrorCode;
    o.message = e.Message;
    o.commandFileAtFault = e.CommandFileAtFault;
  }
  return o;
}

// The whole message is compared, so added text such as a source location would fail here. The flag
// must be set as well: it separates bad input in the command file from a fault of the driver.
void ExpectWrongNumberFormat(const Outcome& o, const std::string& what) {
  EXPECT_TRUE(o.raised) << what;
  EXPECT_EQ(o.code, 1) << what;
  EXPECT_EQ(o.message, "Wrong number format") << what;  // no location suffix
  EXPECT_TRUE(o.commandFileAtFault) << what;
}

void ExpectInternalError(const Outcome& o, const std::string& what) {
  EXPECT_TRUE(o.raised) << what;
  EXPECT_EQ(o.code, 99) << what;
  // rfind with position 0 matches only at the start of the message. The line number after the
  // prefix stays open, so moving code about in the decimal source does not break the tests.
  EXPECT_EQ(o.message.rfind("Internal error (file: 'src/Decimal' line: ", 0), 0u)
      << what << ": " << o.message;
  EXPECT_FALSE(o.commandFileAtFault) << what;
}

// Shows the representation where ToString shows the number: 1.500 held with three places gives
// "1500/3", the same value normalised gives "15/1". Comparing these strings also makes a failure
// readable.
std::string Describe(const Decimal& d) {
  return std::to_string(INT64(d)) + "/" + std::to_string(d.GetDecCount());
}

std::vector<BYTE> DecimalBytes(const BUF& b) {
  std::vector<BYTE> v;
  for (DWORD i = 0; i < b.GetSize(); ++i) v.push_back(b[i]);
  return v;
}

}  // namespace

// Parsing drops trailing zeros behind the point and takes one place off for each: "12.50" is 1250
// with 2 places as written and becomes 125 with 1. A zero ends with no places at all, however many
// were typed.
TEST(DecimalTest, ParsesTextIntoNormalisedForm) {
  struct {
    const char* text;
    INT64 num;
    DWORD dec;
    const char* formatted;
  } cases[] = {
      {"1.50", 15, 1, "1.5"},
      {"1.5", 15, 1, "1.5"},
      {"12.50", 125, 1, "12.5"},
      {"007", 7, 0, "7"},
      {".25", 25, 2, "0.25"},
      {"5.", 5, 0, "5"},
      {"-0.5", -5, 1, "-0.5"},
      {"0.000", 0, 0, "0"},
      {"1500", 1500, 0, "1500"},  // whole numbers keep their zeros
      {"9223372036854775807", kMax, 0, "9223372036854775807"},
      {"-9223372036854775808", kMin, 0, "-9223372036854775808"},
      {"0.000000000000000001", 1, 18, "0.000000000000000001"},
      // 19 places as written, 1 once the trailing zeros are gone
      {"0.1000000000000000000", 1, 1, "0.1"},
  };
  for (const auto& c : cases) {
    Decimal d(c.text);
    EXPECT_EQ(INT64(d), c.num) << c.text;
    EXPECT_EQ(d.GetDecCount(), c.dec) << c.text;
    EXPECT_EQ(d.ToString(), c.formatted) << c.text;
  }
}

TEST(DecimalTest, RefusesMalformedOrUnrepresentableText) {
  const char* cases[] = {
      "+5",
      "1,5",
      "1e3",
      "1 5",
      " 5",
      "5 ",
      "5-",
      "1.2.3",  // a second point is a typing error, not 12.3
      "1..5",
      "--5",
      "-",  // no digit at all: not a zero
      ".",
      "-.",
      "abc",
      "12345678901234567890",  // 20 digits
      "9223372036854775808",   // one above the largest mantissa
      "-9223372036854775809",  // one below the smallest
      "99999999999999999999.5",
      "0.0000000000000000001",  // 19 places
  };
  for (const char* text : cases) {
    // Assigning to an existing value takes the text in by another way than the constructor used in
    // the table above; malformed text must be refused here as well.
    Decimal d;
    ExpectWrongNumberFormat(Attempt([&] { d = std::string(text); }), text);
  }
  // Empty text is expected to be the caller's mistake, not a typing error: code 99, with the
  // command file not blamed. Code that reads optional fields has to test for emptiness before it
  // converts.
  ExpectInternalError(Attempt([] { Decimal d{std::string()}; }), "empty text");
}

// Building from a mantissa and places does not normalise, so 1500 with 3 places prints as "1.500"
// and a zero with 2 places as "0.00". Zeros are put in front when the digits do not reach the
// point: 5 with 2 places gives "0.05".
TEST(DecimalTest, FormatsAnyRepresentation) {
  struct {
    INT64 num;
    DWORD dec;
    const char* text;
  } cases[] = {
      {125, 1, "12.5"},
      {5, 2, "0.05"},
      {-5, 2, "-0.05"},
      {1500, 3, "1.500"},
      {-1500, 3, "-1.500"},
      {123, 3, "0.123"},
      {0, 0, "0"},
      {0, 2, "0.00"},
      {kMin, 0, "-9223372036854775808"},
      {kMin, 19, "-0.9223372036854775808"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Decimal(c.num, c.dec).ToString(), c.text) << c.num << "/" << c.dec;
}

// SetDecCount keeps the value and rescales the mantissa, cutting off digits when places go; the
// shifts move the point and so change the value. Shifting 1.5 right by 3 first uses up its one
// place, then appends two zeros: 15/1 becomes 1500/0. A zero mantissa needs no scaling, so it may
// take 40 places where a 1 could not.
TEST(DecimalTest, ScalingChangesPlacesAsTold) {
  struct {
    const char* what;
    Decimal in;
    std::function<void(Decimal&)> op;
    INT64 num;
    DWORD dec;
  } cases[] = {
      {"1.99 SetDecCount(0) truncates", Decimal(199, 2),
       [](Decimal& d) { d.SetDecCount(0); }, 1, 0},
      {"-1.99 SetDecCount(1) toward zero", Decimal(-199, 2),
       [](Decimal& d) { d.SetDecCount(1); }, -19, 1},
      {"1.5 SetDecCount(3)", Decimal(15, 1), [](Decimal& d) { d.SetDecCount(3); }, 1500,
       3},
      {"0 SetDecCount(40)", Decimal(0, 0), [](Decimal& d) { d.SetDecCount(40); }, 0, 40},
      {"1.5 ShiftDecDotR(3)", Decimal(15, 1), [](Decimal& d) { d.ShiftDecDotR(3); }, 1500,
       0},
      {"1.2345 ShiftDecDotR(2)", Decimal(12345, 4), [](Decimal& d) { d.ShiftDecDotR(2); },
       12345, 2},
      {"1 ShiftDecDotR(18)", Decimal(1), [](Decimal& d) { d.ShiftDecDotR(18); },
       1000000000000000000, 0},
      {"15 ShiftDecDotL(2)", Decimal(15), [](Decimal& d) { d.ShiftDecDotL(2); }, 15, 2},
      {"1.500 MakeConsistent", Decimal(1500, 3), [](Decimal& d) { d.MakeConsistent(); },
       15, 1},
      {"1500 MakeConsistent", Decimal(1500, 0), [](Decimal& d) { d.MakeConsistent(); },
       1500, 0},
      {"0.00 MakeConsistent", Decimal(0, 2), [](Decimal& d) { d.MakeConsistent(); }, 0,
       0},
  };
  for (auto& c : cases) {
    Decimal d = c.in;
    c.op(d);
    EXPECT_EQ(Describe(d), Describe(Decimal(c.num, c.dec))) << c.what;
  }
}

// Sums take the larger number of places and are not normalised: 1.5 + 0.25 is 150 + 25 at 2
// places. Products add the places and are normalised afterwards: 1.25 * 0.4 gives 500 at 3 places,
// then 5 at 1. The intermediate product may therefore exceed 64 bits as long as the normalised one
// fits.
TEST(DecimalTest, ArithmeticIsExact) {
  struct {
    const char* what;
    Decimal result;
    INT64 num;
    DWORD dec;
  } cases[] = {
      {"1.5 += 0.25", Decimal(15, 1) += Decimal(25, 2), 175, 2},
      {"0.25 += 1.5", Decimal(25, 2) += Decimal(15, 1), 175, 2},
      {"1.5 -= 0.25", Decimal(15, 1) -= Decimal(25, 2), 125, 2},
      {"2 -= 2.5", Decimal(2) -= Decimal(25, 1), -5, 1},
      {"largest += 0", Decimal(kMax) += Decimal(0), kMax, 0},
      {"1.5 * 2", Decimal(15, 1) * Decimal(2), 3, 0},
      {"1.25 * 0.4", Decimal(125, 2) * Decimal(4, 1), 5, 1},
      {"-1.5 * 2", Decimal(-15, 1) * Decimal(2), -3, 0},
      {"0 * 1.5", Decimal(0) * Decimal(15, 1), 0, 0},
      // 10^24 on the way, 1 once normalised
      {"1.000000000000 squared", Decimal(1000000000000, 12) * Decimal(1000000000000, 12),
       1, 0},
      {"smallest * 1", Decimal(kMin) * Decimal(1), kMin, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Describe(c.result), Describe(Decimal(c.num, c.dec))) << c.what;

  // Here the right operand is the object being changed, so an addition that altered its left side
  // before reading the right one could go wrong. The expected "30/1" also shows that a sum keeps
  // its trailing zero.
  Decimal self(15, 1);
  self += self;
  EXPECT_EQ(Describe(self), "30/1");
}

// An absurd price or quantity must never wrap round into a small valid one.
TEST(DecimalTest, OverflowRaisesAndLeavesValueUnchanged) {
  // The limits are tight: 10^18 fits the mantissa and 10^19 does not, and 3037000500 squared is
  // 9223372037000250000, just above the largest. Several rows overflow while scaling, before any
  // sum is formed: the largest value plus 0.1 would first need its mantissa times ten.
  struct {
    const char* what;
    Decimal in;
    std::function<void(Decimal&)> op;
  } cases[] = {
      {"largest SetDecCount(1)", Decimal(kMax), [](Decimal& d) { d.SetDecCount(1); }},
      {"1 SetDecCount(19)", Decimal(1), [](Decimal& d) { d.SetDecCount(19); }},
      {"-1 SetDecCount(19)", Decimal(-1), [](Decimal& d) { d.SetDecCount(19); }},
      {"1 ShiftDecDotR(19)", Decimal(1), [](Decimal& d) { d.ShiftDecDotR(19); }},
      {"92233720368547758.1 ShiftDecDotR(3)", Decimal(922337203685477581, 1),
       [](Decimal& d) { d.ShiftDecDotR(3); }},
      {"places beyond DWORD", Decimal(1, 1),
       [](Decimal& d) { d.ShiftDecDotL(0xFFFFFFFF); }},
      {"largest += 1", Decimal(kMax), [](Decimal& d) { d += Decimal(1); }},
      {"smallest -= 1", Decimal(kMin), [](Decimal& d) { d -= Decimal(1); }},
      {"0 -= smallest", Decimal(0), [](Decimal& d) { d -= Decimal(kMin); }},
      {"largest += 0.1 (scaling)", Decimal(kMax), [](Decimal& d) { d += Decimal(1, 1); }},
      {"1 -= 10^-19 (scaling)", Decimal(1), [](Decimal& d) { d -= Decimal(1, 19); }},
      {"10^10 * 10^10", Decimal(10000000000), [](Decimal& d) { d = d * d; }},
      {"smallest * -1", Decimal(kMin), [](Decimal& d) { d = d * Decimal(-1); }},
      {"3037000500 squared", Decimal(3037000500), [](Decimal& d) { d = d * d; }},
  };
  for (auto& c : cases) {
    Decimal d = c.in;
    ExpectWrongNumberFormat(Attempt([&] { c.op(d); }), c.what);
    // The value must be as it was before the failed call, in mantissa and in places. The shift of
    // 92233720368547758.1 by 3 tests this well: using up its one place would succeed, and only the
    // two zeros still to be appended overflow.
    EXPECT_EQ(Describe(d), Describe(c.in)) << c.what;
  }
}

// Rounding looks at the first dropped digit only, so 1.2449 to 2 places gives 1.24 and is not
// carried up through 1.245. When places are dropped the result has exactly the number asked for,
// as in "10.00". In the last row, adding 5 to the mantissa before dividing by ten would overflow;
// with 30 places the divisor itself is beyond 64 bits.
TEST(DecimalTest, RoundsHalfUpOrCutsOff) {
  struct {
    Decimal in;
    WORD decCount;
    int type;
    const char* expected;
  } cases[] = {
      {Decimal("0.005"), 2, ROUNDING_HALF_UP, "0.01"},
      {Decimal("0.004"), 2, ROUNDING_HALF_UP, "0.00"},
      {Decimal("0.009"), 2, ROUNDING_HALF_DOWN, "0.00"},
      {Decimal("1.25"), 1, ROUNDING_HALF_UP, "1.3"},
      {Decimal("1.249"), 1, ROUNDING_HALF_UP, "1.2"},
      {Decimal("1.2449"), 2, ROUNDING_HALF_UP, "1.24"},
      {Decimal("1.29"), 1, ROUNDING_HALF_DOWN, "1.2"},
      {Decimal("1.25"), 1, 7, "1.3"},  // any type but half-down rounds up
      {Decimal("9.995"), 2, ROUNDING_HALF_UP, "10.00"},
      {Decimal("1.5"), 0, ROUNDING_HALF_UP, "2"},
      {Decimal("1.5"), 3, ROUNDING_HALF_UP, "1.5"},  // no places added
      {Decimal(0, 5), 2, ROUNDING_HALF_UP, "0.00"},
      {Decimal(5, 30), 2, ROUNDING_HALF_UP, "0.00"},
      {Decimal("-1.25"), 1, ROUNDING_HALF_UP, "-1.3"},  // magnitude rounded
      {Decimal("-1.29"), 1, ROUNDING_HALF_DOWN, "-1.2"},
      {Decimal(kMax, 1), 0, ROUNDING_HALF_UP, "922337203685477581"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Round(c.in, c.decCount, c.type).ToString(), c.expected)
        << c.in.ToString() << " to " << c.decCount << " places, type " << c.type;
}

// Values are compared, not mantissas: 1.01 is below 1.1 because 101 stands against 110 once both
// have 2 places. Where such scaling would not fit, the answer must still come without an
// exception, even with four billion places.
TEST(DecimalTest, CompareIgnoresRepresentationAndNeverOverflows) {
  struct {
    Decimal a;
    Decimal b;
    INT16 expected;
  } cases[] = {
      {Decimal(2), Decimal(200, 2), 0},
      {Decimal(-1), Decimal(5, 1), -1},
      {Decimal("1.50"), Decimal(150, 2), 0},
      {Decimal(101, 2), Decimal(11, 1), -1},
      {Decimal(kMax), Decimal(kMax, 1), 1},
      {Decimal(kMin), Decimal(kMin), 0},
      {Decimal(kMin), Decimal(kMax), -1},
      // scaling the left side would leave 64 bits
      {Decimal(1), Decimal(kMax, 19), 1},
      {Decimal(-1), Decimal(kMin, 19), -1},
      {Decimal(1), Decimal(kMax, 4000000000u), 1},
      {Decimal(0), Decimal(-5, 40), 1},
      {Decimal(kMax, 2), Decimal(kMax, 1), -1},
  };
  for (const auto& c : cases) {
    std::string what = Describe(c.a) + " vs " + Describe(c.b);
    // Each pair is compared both ways round, since the side that needs scaling changes with the
    // order. Catching an exception here lets the remaining pairs run and names the pair that
    // raised.
    Outcome o = Attempt([&] {
      EXPECT_EQ(Compare(c.a, c.b), c.expected) << what;
      EXPECT_EQ(Compare(c.b, c.a), -c.expected) << what;
    });
    EXPECT_FALSE(o.raised) << what << ": " << o.message;
  }
}

// Both bounds are inclusive and apply to the mantissa: 1.50 held as 150 just passes an upper bound
// of 150. A caller has to bring the value to the places its bounds assume before asking.
TEST(DecimalTest, CheckBoundsTestsTheMantissa) {
  EXPECT_TRUE(Decimal(150, 2).CheckBounds(0, 150));
  EXPECT_FALSE(Decimal(151, 2).CheckBounds(0, 150));
  EXPECT_FALSE(Decimal(-1).CheckBounds(0, 10));
  EXPECT_TRUE(Decimal(kMin).CheckBounds(kMin, kMin));
}

// Decoding is ten times the high half plus the low half, without a check that the low half is a
// digit: 0x1A gives 10 + 10 = 20, and 0x8F gives 80 + 15 = 95. Encoding stops at 99, the largest
// number two digits hold.
TEST(DecimalTest, BcdBytes) {
  struct {
    BYTE in;
    BYTE out;
  } toBcd[] = {{0, 0x00}, {45, 0x45}, {99, 0x99}},
    fromBcd[] = {{0x45, 45}, {0x99, 99}, {0x1A, 20}, {0x89, 89}, {0x8F, 95}};
  for (const auto& c : toBcd) EXPECT_EQ(ByteToBCDByte(c.in), c.out) << int(c.in);
  for (const auto& c : fromBcd) EXPECT_EQ(BCDByteToByte(c.in), c.out) << int(c.in);

  for (BYTE b : {100, 255})
    ExpectInternalError(Attempt([b] { ByteToBCDByte(b); }),
                        "ByteToBCDByte " + std::to_string(b));
  // Only the byte as a whole is limited: 0x9A and 0x9F are above 0x99.
  for (BYTE b : {0x9A, 0x9F, 0xFF})
    ExpectInternalError(Attempt([b] { BCDByteToByte(b); }),
                        "BCDByteToByte " + std::to_string(b));
}

// Digits are packed two to a byte, right-aligned, with zeros in front. A negative number gets a 1
// in the top half of the first byte, over whatever digit was there: -123 in 3 bytes is 000123,
// then 10 01 23. A field too short loses its leading digits without an error, so the caller must
// choose a width with room for the digits and the sign.
TEST(DecimalTest, Dec2BcdWritesTheMantissaBigEndian) {
  struct {
    Decimal in;
    WORD byteCount;
    std::vector<BYTE> bytes;
  } cases[] = {
      {Decimal(1500), 3, {0x00, 0x15, 0x00}},
      {Decimal(-123), 3, {0x10, 0x01, 0x23}},
      {Decimal(123456), 2, {0x34, 0x56}},  // top digits dropped
      {Decimal(0), 4, {0x00, 0x00, 0x00, 0x00}},
      {Decimal(15, 1), 2, {0x00, 0x15}},  // the mantissa, not the value
      {Decimal(-5234), 2, {0x12, 0x34}},  // the sign replaces the digit 5
      {Decimal(kMin), 10, {0x19, 0x22, 0x33, 0x72, 0x03, 0x68, 0x54, 0x77, 0x58, 0x08}},
      {Decimal(7), 0, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DecimalBytes(Dec2BCD(c.in, c.byteCount)), c.bytes)
        << c.in.ToString() << " in " << c.byteCount;

  // 32 bytes is the widest field accepted, and it must be zero-filled up to the last byte; one
  // byte more is an internal error.
  std::vector<BYTE> wide(32, 0x00);
  wide[31] = 0x01;
  EXPECT_EQ(DecimalBytes(Dec2BCD(Decimal(1), 32)), wide);
  ExpectInternalError(Attempt([] { Dec2BCD(Decimal(1), 33); }), "33 bytes");
}

// A signed field gives its whole first byte to the sign, 0x00 for plus and 0x01 for minus, so 01
// 23 reads as -23 when signed and as 123 when not. The result has no decimal places; the caller
// has to set them. A count of zero gives 0, even with the offset at the end of the buffer.
TEST(DecimalTest, Bcd2DecReadsASignByteOrDigits) {
  struct {
    std::vector<BYTE> bytes;
    WORD offset;
    WORD byteCount;
    bool isSigned;
    INT64 expected;
  } cases[] = {
      {{0x01, 0x23}, 0, 2, true, -23},
      {{0x01, 0x23}, 0, 2, false, 123},
      {{0x00, 0x12, 0x34}, 0, 3, true, 1234},
      {{0x00, 0x12, 0x34}, 0, 3, false, 1234},
      {{0xAA, 0x12, 0x34}, 1, 2, false, 1234},
      {{0x12, 0x34, 0x56}, 1, 1, false, 34},
      {{0xAA}, 1, 0, false, 0},
      {std::vector<BYTE>(9, 0x99), 0, 9, false, 999999999999999999},
  };
  for (const auto& c : cases) {
    BUF buf(c.bytes.data(), DWORD(c.bytes.size()));
    Decimal d = BCD2Dec(buf, c.offset, c.byteCount, c.isSigned);
    EXPECT_EQ(Describe(d), Describe(Decimal(c.expected)))
        << "offset " << c.offset << " count " << c.byteCount << " signed " << c.isSigned;
  }

  // Two bytes from offset 1 reach one byte past the end. The other two buffers hold a first byte
  // that is no sign, and more digits than a 64-bit mantissa takes.
  BUF two(std::string("\x01\x23", 2));
  EXPECT_EQ(Attempt([&] { BCD2Dec(two, 1, 2, false); }).code, 99) << "past the end";
  BUF badSign(std::string("\xA0\x01", 2));
  ExpectInternalError(Attempt([&] { BCD2Dec(badSign, 0, 2, true); }), "sign byte 0xA0");
  BUF tooWide(std::string(10, '\x99'));
  ExpectInternalError(Attempt([&] { BCD2Dec(tooWide, 0, 10, false); }), "20 digits");
}

namespace {

// Mantissas of every length from one digit to eighteen, either sign, from a
// fixed seed: the same values on every run.
std::vector<INT64> SampleMantissas(size_t count) {
  // The first five values are fixed edge cases, so a count below five still returns all five.
  // Eighteen digits at most keeps each mantissa under 10^18, where it can be built and negated
  // without overflow. Leading digits may come out as zero, so the drawn length is an upper limit.
  std::mt19937_64 random(20261219);
  std::vector<INT64> values = {0, 1, -1, 999999999999999999, -999999999999999999};
  while (values.size() < count) {
    const int digits = 1 + int(random() % 18);
    INT64 m = 0;
    for (int i = 0; i < digits; ++i) m = m * 10 + INT64(random() % 10);
    values.push_back(random() % 2 ? -m : m);
  }
  return values;
}

}  // namespace

// The text of a value reads back as the same value, and the text of what
// was read is the normal form: reading it again changes nothing.
TEST(DecimalTest, TextAndValueRoundTrip) {
  std::mt19937 places(7);
  for (INT64 m : SampleMantissas(5000)) {
    // Places run from 0 to 18, the most that parsing accepts; with 19 the printed text could be
    // refused on the way back.
    const DWORD dec = places() % 19;
    const Decimal d(m, dec);
    const std::string text = d.ToString();
    SCOPED_TRACE(text);
    Outcome read = Attempt([&] {
      const Decimal back(text);
      EXPECT_EQ(Compare(back, d), 0);
      EXPECT_EQ(Decimal(back.ToString()).ToString(), back.ToString());
      // Only trailing zeros of the places may go.
      const bool zeros = dec > 0 && text.back() == '0';
      // Without trailing zeros behind the point the text must come back letter for letter. With
      // them it gets shorter, as "1.500" becomes "1.5", and only the value comparison above
      // applies.
      if (!zeros) {
        EXPECT_EQ(back.ToString(), text);
      }
    });
    EXPECT_FALSE(read.raised) << read.message;
  }
}

// Any mantissa that fits the digits of its field comes back from BCD as it
// went in (unsigned, and signed with a free first byte); any BCD field of
// decimal digits goes to a value and back to the same bytes.
TEST(DecimalTest, BcdAndDecimalRoundTrip) {
  std::mt19937_64 random(42);
  // Nine bytes hold 18 digits, so the limit reaches 10^18 at most; a tenth byte would make it
  // 10^20 and overflow.
  for (WORD n = 1; n <= 9; ++n) {
    INT64 limit = 1;
    for (WORD i = 0; i < n; ++i) limit *= 100;
    for (INT64 m : SampleMantissas(500)) {
      // The remainder cuts the sample to the digits the field holds: for one byte the limit is
      // 100, and 12345 becomes 45. The places drawn below vary from 0 to 2 and must not influence
      // the bytes.
      const INT64 value = (m < 0 ? -m : m) % limit;
      SCOPED_TRACE(std::to_string(value) + " in " + std::to_string(n) + " bytes");
      const BUF bcd = Dec2BCD(Decimal(value, DWORD(random() % 3)), n);
      EXPECT_EQ(INT64(BCD2Dec(bcd, 0, n, false)), value);
      // Below this bound the first byte is zero and reads as a plus sign. With two bytes, 99 is
      // stored as 00 99 and passes; 1234 would put 12 where the sign is expected.
      if (value < limit / 100) {
        EXPECT_EQ(INT64(BCD2Dec(bcd, 0, n, true)), value);
      }

      // The other direction starts from random digits, one in each half byte. Writing back with
      // the same width n restores leading zeros, which the number itself does not keep.
      std::vector<BYTE> field;
      for (WORD i = 0; i < n; ++i)
        field.push_back(BYTE((random() % 10) << 4 | random() % 10));
      const BUF bytes(field.data(), DWORD(field.size()));
      EXPECT_EQ(DecimalBytes(Dec2BCD(BCD2Dec(bytes, 0, n, false), n)), field);
    }
  }
}
