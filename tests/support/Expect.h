#pragma once
// Expectations on refusals: the type of an exception and its text in one statement.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// `statement` throws a `type` (or one derived from it) whose what() matches `text`: a string
// compares whole, a gmock matcher (testing::HasSubstr, testing::StartsWith, ...) as it says. The
// failure is not fatal, so the checks after it still run; on a failure gmock runs the statement a
// second time to explain it.
#define EXPECT_THROWS_WITH(statement, type, text) EXPECT_THAT([&] { statement; }, ::testing::ThrowsMessage<type>(text))
