// OLE for a test program, started on the main thread before any test as the
// program starts it before any window: the tree and the list register as
// drop targets, which needs it.
#pragma once

#include <ole2.h>

#include <gtest/gtest.h>

namespace cw {

class OleTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(::OleInitialize(nullptr))) << "OleInitialize"; }
  void TearDown() override { ::OleUninitialize(); }
};

}  // namespace cw
