// The percentage of the programming and verify passes: asked of the float
// only near the bytes where it may change, yet for every byte the figure
// that asking at that byte gives.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "steps/flash.h"

namespace {

TEST(PassPercentage, EveryByteShowsWhatTheFloatGivesThereAskingItOnlyNearTheChanges)
{
    // Short images (percentages skipped), lengths around 100 and the powers
    // of two, the whole flash, and lengths picked at random.
    std::vector<uint32_t> lengths = {1,   2,   3,    7,    99,    100,   101,   199,  255,
                                     256, 300, 1000, 4097, 12345, 32768, 65535, 65536};
    std::mt19937 random(24);
    for (int i = 0; i < 40; ++i)
        lengths.push_back(1 + random() % 65536);
    for (uint32_t length : lengths) {
        PercentSteps steps = percent_steps(length);
        uint32_t asked = 0;
        uint8_t last = 0;
        for (uint32_t offset = 0; offset < length; ++offset) {
            asked += offset == steps.next_check;
            uint8_t shown = percent_at(steps, offset);
            ASSERT_EQ(shown, percent_done(float(length), length - offset))
                << "length " << length << ", offset " << offset;
            ASSERT_GE(shown, last);
            last = shown;
        }
        EXPECT_LE(last, 99u) << "length " << length;
        // At most three asks for each whole per cent and one a byte.
        EXPECT_LE(asked, length < 300 ? length : 300u) << "length " << length;
    }
}

}  // namespace
