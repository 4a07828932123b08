// Nested progress ranges and what reaches the user interface.
#include <vector>

#include "Engine/ProgressModel.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"

namespace {

// Checks which positions the model posts to the headless controller. Each test moves model_ and
// reads the controller's list, which is shared between tests, so both are reset first. The
// expected numbers show the posted value as the absolute position plus 0.001, held at 1.
class ProgressModelTest : public testing::Test {
 protected:
  void SetUp() override {
    Headless::Controller::Get().Reset();
    model_.Reset();
  }
  const std::vector<float>& Posted() { return Headless::Controller::Get().progress; }
  ProgressModel model_;
};

TEST_F(ProgressModelTest, NestedRangeReportsAbsolutePositions) {
  model_.PushRange(0.25f, 0.5f);  // reports 0.25
  model_.SetPosition(0.5f);
  ASSERT_EQ(Posted().size(), 2u);
  EXPECT_FLOAT_EQ(Posted()[0], 0.251f);
  EXPECT_FLOAT_EQ(Posted()[1], 0.501f);
  model_.PushRange(0.5f, 0.5f);  // the second half of [0.25, 0.75]: [0.5, 0.75]
  model_.SetPosition(1.0f);
  EXPECT_FLOAT_EQ(Posted().back(), 0.751f);
  model_.PopRange();
  model_.PopRange();
  EXPECT_EQ(model_.GetDepth(), 1u);
  model_.PopRange();  // the root stays
  EXPECT_EQ(model_.GetDepth(), 1u);
}

TEST_F(ProgressModelTest, PostedValueNeverExceedsOne) {
  model_.SetPosition(1.0f);
  ASSERT_EQ(Posted().size(), 1u);
  EXPECT_FLOAT_EQ(Posted()[0], 1.0f);
}

TEST_F(ProgressModelTest, SmallStepsAddUp) {
  model_.SetPosition(0.0004f);
  model_.SetPosition(0.0008f);
  EXPECT_TRUE(Posted().empty());
  // The step counts from the last reported position, 0, not from the previous call: 0.0012 in
  // total is enough where 0.0008 was not.
  model_.SetPosition(0.0012f);
  ASSERT_EQ(Posted().size(), 1u);
  EXPECT_FLOAT_EQ(Posted()[0], 0.0022f);
  EXPECT_FLOAT_EQ(model_.GetLastReported(), 0.0012f);
}

TEST_F(ProgressModelTest, BackwardMovesAreNotReported) {
  model_.SetPosition(0.5f);
  model_.SetPosition(0.3f);
  // Only 0.0005 past 0.5. Had 0.3 become the last reported position, this would be a step of about
  // 0.2 and be posted.
  model_.SetPosition(0.5005f);
  EXPECT_EQ(Posted().size(), 1u);
  model_.SetPosition(0.5011f);
  EXPECT_EQ(Posted().size(), 2u);
}

TEST_F(ProgressModelTest, CursorPattern) {
  // Three steps of weights 0.2, 0.3, 0.5, each run to its end.
  for (float weight : {0.2f, 0.3f, 0.5f}) {
    // The steps start at 0, 0.2 and 0.5: the cursor set inside the pushed range must outlive
    // PopRange.
    const float x = model_.GetCursor();
    model_.PushRange(x, weight);
    model_.SetCursor(x + weight);
    model_.SetPosition(1.0f);
    model_.PopRange();
  }
  EXPECT_FLOAT_EQ(model_.GetCursor(), 1.0f);
  EXPECT_FLOAT_EQ(Posted().back(), 1.0f);
  model_.StartTimedRange();
  model_.Reset();
  EXPECT_FLOAT_EQ(model_.GetCursor(), 0.0f);
  EXPECT_FLOAT_EQ(model_.GetLastReported(), 0.0f);
}

}  // namespace
