#include "ReadWriteData.h"
#include "QuarnTestSupport.h"

#include <gtest/gtest.h>

TEST(FileIsPointer, Placeholder)
{
  EXPECT_TRUE(FileIsPointer("0x1f"));
}
