#include "Error.h"

#include <gtest/gtest.h>

#include <regex>

namespace vantrel {
namespace {

TEST(DetailedFormTest, ErrorShowsFieldsAndOnlyTheCausesLabel) {
    EXPECT_EQ(DetailedForm(MakeError("it \"broke\"")), R"(&vantrel.Error{Msg:"it \"broke\""})");
    EXPECT_EQ(DetailedForm(MakeError("short", ErrorKind::kMemory)), R"(&vantrel.MemoryError{Msg:"short"})");
    Error outer{.label = Label(ErrorKind::kExchange), .message = "Post: secret detail", .fields = {}, .cause = nullptr};
    outer.fields = {{"Op", "Post"}, {"URL", "http://h:80/x"}};
    outer.cause = std::make_shared<Error>(MakeError("secret detail"));
    const std::string form = DetailedForm(outer);
    EXPECT_TRUE(std::regex_match(
        form,
        std::regex(
            R"(&vantrel\.ExchangeError\{Op:"Post", URL:"http://h:80/x", Err:\(\*vantrel\.Error\)\(0x[0-9a-f]+\)\})")))
        << form;
    EXPECT_EQ(form.find("secret"), std::string::npos);
}

// The run's one [ERR] line shows an error in the form the error takes: a fixed message with a line feed
// alone, a message or a record with CR LF.
TEST(ErrorLineTest, EachFormWithItsLineEnd) {
    Error fixed = MakeError("Missing Function Name.");
    fixed.form = ErrorForm::kFixed;
    Error record = MakeError("too little", ErrorKind::kMemory);
    record.form = ErrorForm::kDetailed;
    const struct {
        Error error;
        std::string line;
    } cases[] = {
        {fixed, "[ERR]  Missing Function Name.\n"},
        {MakeError("open x.ini: no such file or directory"), "[ERR]  open x.ini: no such file or directory\r\n"},
        {record, "[ERR]  &vantrel.MemoryError{Msg:\"too little\"}\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorLine(c.error), c.line);
}

}  // namespace
}  // namespace vantrel
