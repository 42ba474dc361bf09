#include <gtest/gtest.h>

#include "message_of.hpp"
#include "reflexio_test_records.hpp"

namespace {

using namespace reflexio_test;

TEST(ReflexioRecord, DeclarationGivesListInOrderWithOffsetsAndDefaults) {
  const outer_t record;
  EXPECT_EQ(record.node, 7);
  EXPECT_EQ(record.scratch, 99u);
  EXPECT_EQ(outer_t::s_member_var_register.size(), 13u);
  EXPECT_EQ(outer_t::s_member_var_register[3]->name, "name");
}

}  // namespace
