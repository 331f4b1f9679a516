#include "Sets.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(DetailedFormTest, MappingsAreSortedByBytesAndQuoted) {
    const ArgumentSet arguments{{"b", "2"}, {"B", "x\r\ny"}, {"a\"", "\t"}, {"\xC3\xA9", ""}};
    EXPECT_EQ(DetailedForm(arguments), R"(vantrel.ArgumentSet{"B":"x\r\ny", "a\"":"\t", "b":"2", "é":""})");
    EXPECT_EQ(DetailedForm(ResultSet{}), "vantrel.ResultSet{}");
    EXPECT_EQ(DetailedForm(ResultSet{{"RESULT", "OK"}, {"Lot", ""}}), R"(vantrel.ResultSet{"Lot":"", "RESULT":"OK"})");
}

}  // namespace
}  // namespace vantrel
