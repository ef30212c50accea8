/*
 * Checks VQusr_IsTrivialPswd against tables of password, mailbox and expected code, where 0 means
 * that no rule was broken. Check walks a table and names both inputs in a failure; the last test
 * has its own loop because it passes heap copies. The rules run in a fixed order and the first
 * that fits decides, so several rows exist to hold that order.
 */
#include "vqobjclt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>

namespace {

struct Case {
  const char* password;
  const char* mailbox;
  int expected;
};

void Check(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(testing::Message() << "password=" << (c->password ? c->password : "(null)")
                                    << " mailbox=" << (c->mailbox ? c->mailbox : "(null)"));
    EXPECT_EQ(VQusr_IsTrivialPswd(c->password, c->mailbox), c->expected);
  }
}

TEST(TrivialPassword, InvalidInput) {
  const Case cases[] = {
      {nullptr, "4711", VQUSR_PSWD_INVALID},
      {"1739", nullptr, VQUSR_PSWD_INVALID},
      {"", "4711", VQUSR_PSWD_INVALID},
      {"1739", "", VQUSR_PSWD_INVALID},
      {"17a9", "4711", VQUSR_PSWD_INVALID},
      {"1111a", "4711", VQUSR_PSWD_INVALID},  // checked before the digit rules
      {" 1739", "4711", VQUSR_PSWD_INVALID},
      {"17\2629", "4711", VQUSR_PSWD_INVALID},  // superscript two of code page 1252
      {"4711", "4711 ", VQUSR_PSWD_IS_MAILBOX},  // the mailbox is not checked for digits
  };
  Check(std::begin(cases), std::end(cases));
}

// A password matches as long as its digits follow the mailbox, which starts again at its end:
// 4711471 is 4711 plus 471. In 47115711 the fifth digit is 5 where the second copy needs 4, and no
// later rule fits either.
TEST(TrivialPassword, MailboxRepeated) {
  const Case cases[] = {
      {"4711", "4711", VQUSR_PSWD_IS_MAILBOX},
      {"47114711", "4711", VQUSR_PSWD_IS_MAILBOX},
      {"471", "4711", VQUSR_PSWD_IS_MAILBOX},      // leading part
      {"4", "4711", VQUSR_PSWD_IS_MAILBOX},
      {"4711471", "4711", VQUSR_PSWD_IS_MAILBOX},  // last copy cut
      {"1111", "1", VQUSR_PSWD_IS_MAILBOX},        // before the equal-digits rule
      {"1234", "12", VQUSR_PSWD_CONSTANT_STEP},    // would be 1212
      {"47115711", "4711", 0},  // second copy's first digit changed
      {"47", "4711", VQUSR_PSWD_IS_MAILBOX},
      {"74", "4711", VQUSR_PSWD_CONSTANT_STEP},
  };
  Check(std::begin(cases), std::end(cases));
}

// The step must hold over the whole password: 2468 moves by 2 throughout, while 2469 ends with a
// move of 3 and passes. A single digit has no neighbour to differ from and counts as all equal.
TEST(TrivialPassword, EqualDigitsAndConstantSteps) {
  const Case cases[] = {
      {"0000", "4711", VQUSR_PSWD_ALL_EQUAL},
      {"5", "4711", VQUSR_PSWD_ALL_EQUAL},  // single digit, not the mailbox's first
      {"99999999", "4711", VQUSR_PSWD_ALL_EQUAL},
      {"2468", "4711", VQUSR_PSWD_CONSTANT_STEP},
      {"8642", "4711", VQUSR_PSWD_CONSTANT_STEP},
      {"1234", "4711", VQUSR_PSWD_CONSTANT_STEP},
      {"9876543210", "4711", VQUSR_PSWD_CONSTANT_STEP},
      {"0369", "4711", VQUSR_PSWD_CONSTANT_STEP},
      {"13", "4711", VQUSR_PSWD_CONSTANT_STEP},  // any two different digits
      {"90", "4711", VQUSR_PSWD_CONSTANT_STEP},
      {"1739", "4711", 0},
      {"1235", "4711", 0},
      {"2469", "4711", 0},
      {"1112", "4711", 0},
  };
  Check(std::begin(cases), std::end(cases));
}

TEST(TrivialPassword, ReadsNothingPastTheTerminators) {
  // Exact-size heap copies so AddressSanitizer sees any read past the end.
  auto copy = [](const char* s) {
    std::unique_ptr<char[]> p(new char[std::strlen(s) + 1]);
    std::memcpy(p.get(), s, std::strlen(s) + 1);
    return p;
  };
  // The rows end the comparison in different places: after the mailbox has started again, before
  // its end is reached, or at a first digit that differs.
  const Case cases[] = {{"4711471", "4711", VQUSR_PSWD_IS_MAILBOX},
                        {"4", "4711", VQUSR_PSWD_IS_MAILBOX},
                        {"1739", "4", 0},
                        {"12", "1", VQUSR_PSWD_CONSTANT_STEP},
                        {"7", "8", VQUSR_PSWD_ALL_EQUAL}};
  for (const Case& c : cases) {
    auto pw = copy(c.password);
    auto mb = copy(c.mailbox);
    EXPECT_EQ(VQusr_IsTrivialPswd(pw.get(), mb.get()), c.expected) << c.password;
  }
}

}  // namespace
