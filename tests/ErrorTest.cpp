#include "Error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>

#include "ArgumentFile.h"
#include "ProcessEdge.h"

namespace vantrel {
namespace {

// The table stations depend on, written out, one row per kind in the order of the kinds: its label, the
// form of its [ERR] line and whether the request can have reached the service. Swapping two labels, two
// forms or two answers fails here.
TEST(ErrorKindTest, EachKindsLabelFormAndSent) {
    using enum ErrorKind;
    using enum ErrorForm;
    using enum Sent;
    const struct {
        ErrorKind kind;
        std::string_view label;
        ErrorForm form;
        Sent sent;
    } rows[] = {
        {kMissingFunction, "vantrel.Error", kFixed, kNo},
        {kMissingFiles, "vantrel.Error", kFixed, kNo},
        {kArgumentOpen, "vantrel.Error", kMessage, kNo},
        {kArgumentRead, "vantrel.Error", kMessage, kNo},
        {kArgumentTooLarge, "vantrel.Error", kMessage, kNo},
        {kArgumentSyntax, "vantrel.Error", kMessage, kNo},
        {kArgumentReference, "vantrel.Error", kMessage, kNo},
        {kInvalidConfig, "vantrel.Error", kMessage, kNo},
        {kResultOpen, "vantrel.Error", kMessage, kNo},
        {kResultStore, "vantrel.Error", kMessage, kYes},
        {kExchange, "vantrel.ExchangeError", kDetailed, kMaybe},
        {kUrl, "vantrel.URLError", kDetailed, kNo},
        {kHeader, "vantrel.HeaderError", kDetailed, kNo},
        {kScheme, "vantrel.SchemeError", kDetailed, kYes},
        {kProxy, "vantrel.ProxyError", kDetailed, kNo},
        {kLookup, "vantrel.LookupError", kDetailed, kNo},
        {kConnect, "vantrel.ConnectError", kDetailed, kNo},
        {kConnectTimeout, "vantrel.ConnectTimeout", kDetailed, kNo},
        {kTls, "vantrel.TlsError", kDetailed, kNo},
        {kConnection, "vantrel.ConnectionError", kDetailed, kMaybe},
        {kReply, "vantrel.ReplyError", kDetailed, kYes},
        {kTimeLimit, "vantrel.TimeLimitError", kDetailed, kMaybe},
        {kRedirect, "vantrel.RedirectError", kDetailed, kYes},
        {kLocation, "vantrel.LocationError", kDetailed, kYes},
        {kBody, "vantrel.BodyError", kDetailed, kYes},
        {kGzip, "vantrel.GzipError", kDetailed, kYes},
        {kBodyLimit, "vantrel.BodyLimitError", kDetailed, kYes},
        {kMemory, "vantrel.MemoryError", kDetailed, kMaybe},
        {kClient, "vantrel.ClientError", kDetailed, kMaybe},
        {kRunMemory, "vantrel.Error", kMessage, kMaybe},
        {kRunInternal, "vantrel.Error", kMessage, kMaybe},
    };
    ASSERT_EQ(std::size(rows), std::size(kErrorKinds));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(row.kind, kErrorKinds[i]);
        const KindDescription description = Describe(row.kind);
        EXPECT_EQ(description.label, row.label);
        EXPECT_EQ(description.form, row.form);
        EXPECT_EQ(description.sent, row.sent);
        // An error made of the kind starts with the kind's answer.
        EXPECT_EQ(MakeError("m", row.kind).sent, row.sent);
    }
}

TEST(DetailedFormTest, ErrorShowsFieldsAndOnlyTheCausesLabel) {
    EXPECT_EQ(DetailedForm(MakeError("it \"broke\"", ErrorKind::kArgumentSyntax)),
              R"(&vantrel.Error{Msg:"it \"broke\""})");
    EXPECT_EQ(DetailedForm(MakeError("short", ErrorKind::kMemory)), R"(&vantrel.MemoryError{Msg:"short"})");
    Error outer{.kind = ErrorKind::kExchange, .message = "Post: secret detail", .fields = {}, .cause = nullptr};
    outer.fields = {{"Op", "Post"}, {"URL", "http://h:80/x"}};
    outer.cause = std::make_shared<Error>(MakeError("secret detail", ErrorKind::kLookup));
    const std::string form = DetailedForm(outer);
    EXPECT_TRUE(std::regex_match(
        form,
        std::regex(
            R"(&vantrel\.ExchangeError\{Op:"Post", URL:"http://h:80/x", Err:\(\*vantrel\.LookupError\)\(0x[0-9a-f]+\)\})")))
        << form;
    EXPECT_EQ(form.find("secret"), std::string::npos);
}

// The run's one [ERR] line shows an error in its kind's form: a fixed message with a line feed alone, a
// message or a record with CR LF. The last-resort lines, written without allocating, are the same lines.
TEST(ErrorLineTest, EachFormWithItsLineEnd) {
    const struct {
        Error error;
        std::string line;
    } cases[] = {
        {MakeError("Missing Function Name.", ErrorKind::kMissingFunction), "[ERR]  Missing Function Name.\n"},
        {MakeError("Missing Input and/or Output Filename.", ErrorKind::kMissingFiles),
         "[ERR]  Missing Input and/or Output Filename.\n"},
        {MakeError("open x.ini: no such file or directory", ErrorKind::kArgumentOpen),
         "[ERR]  open x.ini: no such file or directory\r\n"},
        {MakeError("too little", ErrorKind::kMemory), "[ERR]  &vantrel.MemoryError{Msg:\"too little\"}\r\n"},
        {MakeError("not enough memory", ErrorKind::kRunMemory), std::string(kOutOfMemory)},
        {MakeError("internal error", ErrorKind::kRunInternal), std::string(kInternalError)},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorLine(c.error), c.line);
}

// The result file's system errors are told apart by when they happen: its opening is tried before the
// call, anything else stores the result after it.
TEST(SystemErrorTest, ResultFileKindFollowsTheOperation) {
    const Error open = SystemError("open", "out.ini", ENOENT);
    EXPECT_EQ(open.kind, ErrorKind::kResultOpen);
    EXPECT_EQ(open.sent, Sent::kNo);
    EXPECT_EQ(open.message, "open out.ini: no such file or directory");
    for (const std::string_view operation : {"write", "close", "sync", "truncate", "rename", "sync folder of"}) {
        const Error stored = SystemError(operation, "out.ini", EIO);
        EXPECT_EQ(stored.kind, ErrorKind::kResultStore) << operation;
        EXPECT_EQ(stored.sent, Sent::kYes) << operation;
    }
    EXPECT_EQ(SystemError(ErrorKind::kArgumentRead, "read", "in.ini", EIO).kind, ErrorKind::kArgumentRead);
}

// The argument file names each of its failures by its own kind.
TEST(SystemErrorTest, ArgumentFileKinds) {
    const std::string doubling = "x = %(x)s%(x)s%(x)s%(x)s%(x)s%(x)s%(x)s%(x)s\n[SFC]\nk = %(x)s\n";
    const struct {
        std::string_view text;
        ErrorKind kind;
    } cases[] = {
        {"[SFC\n", ErrorKind::kArgumentSyntax},
        {"[SFC]\nno delimiter\n", ErrorKind::kArgumentSyntax},
        {doubling, ErrorKind::kArgumentReference},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseArgumentText(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error().kind, c.kind) << parsed.error().message;
    }
    const auto missing = ReadArgumentFile("/nonexistent/vantrel-arguments.ini");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, ErrorKind::kArgumentOpen);
}

}  // namespace
}  // namespace vantrel
