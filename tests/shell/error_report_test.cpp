// The top-level error report: message, blank line, "Caused by:" and the causes.
#include <gtest/gtest.h>

#include "common/error.h"

namespace velkor {
namespace {

TEST(ErrorReport, Layouts) {
  EXPECT_EQ(format_error_report(Error("top")), "Error: top\n");
  EXPECT_EQ(format_error_report(Error("low").context("top")), "Error: top\n\nCaused by:\n    low\n");
  EXPECT_EQ(format_error_report(Error("c").context("b").context("a")),
            "Error: a\n\nCaused by:\n    0: b\n    1: c\n");
  // Continuation lines of a cause line up under its text.
  EXPECT_EQ(format_error_report(Error("x\ny").context("b").context("a")),
            "Error: a\n\nCaused by:\n    0: b\n    1: x\n       y\n");
  EXPECT_EQ(format_error_report(Error("x\ny").context("a")), "Error: a\n\nCaused by:\n    x\n    y\n");
  Error deep("e0");
  for (int i = 1; i <= 11; ++i) deep = deep.context(fmt::format("e{}", i));
  std::string report = format_error_report(deep);
  EXPECT_NE(report.find("\n    9: e1\n   10: e0\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace velkor
