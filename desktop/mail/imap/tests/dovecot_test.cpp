#include <gtest/gtest.h>
TEST(Dovecot, Placeholder) {}
