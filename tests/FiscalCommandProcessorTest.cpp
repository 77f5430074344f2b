// The bounds test shared by every numeric command parameter.
#include <gtest/gtest.h>

#include "Decimal.h"
#include "FiscalCommandProcessor.h"

namespace {

struct CheckCase {
  const char* value;
  WORD decCount;
  UINT64 lBound, uBound;
  bool expected;
};

TEST(CheckDecimalTest, DecimalsAndBoundsInUnitsOfTheLastPlace) {
  const CheckCase cases[] = {
      // Amounts: 0 to 999999.99, two decimals.
      {"0", 2, 0, 99999999, true},
      {"999999.99", 2, 0, 99999999, true},
      {"1000000", 2, 0, 99999999, false},
      {"12.345", 2, 0, 99999999, false},
      {"2.50", 2, 0, 99999999, true},  // parsed as one decimal
      {"-0.01", 2, 0, 99999999, false},
      // Quantities: 0 to 999.999, three decimals.
      {"999.999", 3, 0, 999999, true},
      {"1000", 3, 0, 999999, false},
      // Whole numbers with a lower bound.
      {"0", 0, 1, 99, false},
      {"1", 0, 1, 99, true},
      {"99", 0, 1, 99, true},
      {"100", 0, 1, 99, false},
      {"1.5", 0, 1, 99, false},
      {"9999999999999", 0, 1, 9999999999999ULL, true},
      {"10000000000000", 0, 1, 9999999999999ULL, false},
      // Scaling a huge mantissa must not wrap into the range.
      {"922337203685477580", 2, 0, 99999999, false},
  };
  for (const CheckCase& c : cases)
    EXPECT_EQ(CheckDecimal(Decimal(std::string(c.value)), c.decCount, c.lBound, c.uBound),
              c.expected)
        << c.value << " decimals " << c.decCount << " bounds " << c.lBound << ".."
        << c.uBound;
}

}  // namespace
