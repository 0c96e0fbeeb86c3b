#include "download/decoder_cost.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tb {
namespace {

TEST(DiskCosts, PriorUntilMeasuredThenTheMeasurementOutweighsIt) {
  DiskCosts costs({1e-7, 1e-9});
  EXPECT_DOUBLE_EQ(costs.Rates().per_compressed_byte, 1e-7);
  EXPECT_DOUBLE_EQ(costs.Rates().per_plain_byte, 1e-9);

  // 9 MiB decoded in 0.9 s beside the prior's 1 MiB at 1e-7 s a byte.
  constexpr double kMiB = 1 << 20;
  costs.Decoded(9 << 20, 0.9);
  EXPECT_NEAR(costs.Rates().per_compressed_byte, (1e-7 * kMiB + 0.9) / (10 * kMiB), 1e-12);
  EXPECT_DOUBLE_EQ(costs.Rates().per_plain_byte, 1e-9);
  costs.Stored(3 << 20, 0.03);
  EXPECT_NEAR(costs.Rates().per_plain_byte, (1e-9 * kMiB + 0.03) / (4 * kMiB), 1e-15);
  EXPECT_EQ(costs.decoded_bytes(), 9 << 20);
  EXPECT_EQ(costs.stored_bytes(), 3 << 20);

  // A calibration that ends later replaces the prior, not the measurement.
  costs.SetPrior({0, 0});
  EXPECT_NEAR(costs.Rates().per_compressed_byte, 0.9 / (10 * kMiB), 1e-12);
}

TEST(DiskCosts, DecoderMemoryIsSummedAndTheLargestKept) {
  DiskCosts costs;
  costs.DecoderMemory(0, 1 << 20);  // made
  costs.DecoderMemory(0, 1 << 20);
  costs.DecoderMemory(1 << 20, 9 << 20);  // its dictionary allocated
  EXPECT_EQ(costs.decoder_memory(), 10 << 20);
  costs.DecoderMemory(9 << 20, 0);  // let go
  EXPECT_EQ(costs.decoder_memory(), 1 << 20);
  EXPECT_EQ(costs.largest_decoder(), 9 << 20);
}

// The sample decodes: both rates are measured, and a compressed byte, which
// stands for several decoded ones, costs more than a plain one.
TEST(CalibrateDiskCosts, MeasuresBothRates) {
  const DiskCostRates rates = CalibrateDiskCosts();
  EXPECT_TRUE(std::isfinite(rates.per_compressed_byte));
  EXPECT_GT(rates.per_plain_byte, 0);
  EXPECT_GT(rates.per_compressed_byte, rates.per_plain_byte);
}

}  // namespace
}  // namespace tb
