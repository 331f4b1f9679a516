/*
 * Tests the reply parsers and the reference decoder, each through a table of named cases.
 * ParseWebServiceResult turns a reply's leaf elements into a ResultSet and files verdict elements
 * under RESULT. ParseInfoNameValues takes only the verdict and InfoName/InfoValue pairs.
 * DecodeCharacterReferences turns numeric and named references into UTF-8. Two envelope builders
 * wrap the same content on one line or over indented CRLF lines, so each parser is checked in both
 * layouts. Results are compared through DetailedForm, and each case's name or input is printed
 * when it fails.
 */
#include "ReplyParsers.h"

#include <gtest/gtest.h>

#include <string>

#include "NamedReferences.h"
#include "Text.h"

namespace vantrel {
namespace {

// A one-line reply as a real service sends it, around a response element's content.
std::string Envelope(std::string_view function, std::string_view content) {
    // No line break separates the declaration, the envelope and the body, so the whole reply is a
    // single line.
    std::string reply = R"(<?xml version="1.0" encoding="utf-8"?>)"
                        R"(<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/")"
                        R"( xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")"
                        R"( xmlns:xsd="http://www.w3.org/2001/XMLSchema"><soap:Body>)";
    // The response element is named after the function plus "Response", e.g. "CompleteResponse"
    // for "Complete", and carries a single-space xmlns attribute.
    reply += "<" + std::string(function) + R"(Response xmlns="http://tempuri.org/">)";
    reply += content;
    reply += "</" + std::string(function) + "Response></soap:Body></soap:Envelope>";
    return reply;
}

// The same kind of reply laid out over indented lines.
std::string IndentedEnvelope(std::string_view function, std::string_view content) {
    // Unlike Envelope, this declares only the soap namespace and ends every line with CRLF.
    std::string reply =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
        "  <soap:Body>\r\n";
    // The content begins on its own line after six spaces, so the parsers must pass over layout
    // white space between elements and the xmlns start tag's line ends before the content.
    reply += "    <" + std::string(function) + "Response xmlns=\"http://tempuri.org/\">\r\n      ";
    reply += content;
    reply += "\r\n    </" + std::string(function) + "Response>\r\n  </soap:Body>\r\n</soap:Envelope>\r\n";
    return reply;
}

// A fault whose faultstring holds an escaped "<" and whose detail element is empty.
// ParseWebServiceResult expects the faultstring decoded under RESULT ("x < y"), while
// ParseInfoNameValues keeps the reference as written.
const std::string kFault =
    R"(<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">)"
    R"(<soap:Body><soap:Fault><faultcode>soap:Server</faultcode><faultstring>x &lt; y</faultstring><detail />)"
    R"(</soap:Fault></soap:Body></soap:Envelope>)";

// One table row: name labels a failure, function is the service function whose name plus "Result"
// is a verdict element, and expected is the whole ResultSet the parse must give.
struct ParseCase {
    std::string name;
    std::string reply;
    std::string function;
    ResultSet expected;
};

// Each element with non-empty text becomes a pair keyed by its name, text decoded. Names
// function+"Result", "Result", "result", "RESULT" and "faultstring" go under RESULT, but
// "FaultString" and a function name of other case do not. When a key repeats, the last one read
// wins, e.g. a faultstring after the verdict replaces it.
TEST(ParseWebServiceResultTest, PicksLeafElementsAndTheVerdict) {
    // A start tag counts only bare or with exactly one space then xmlns, so a tab, two spaces or
    // another first attribute drop the element. After such an xmlns tag, other elements on the
    // same line are not reported until a "\n"; CR and U+2028 do not end it.
    const ParseCase cases[] = {
        {"complete", Envelope("Complete", "<CompleteResult>OK</CompleteResult>"), "Complete", {{"RESULT", "OK"}}},
        {"complete indented",
         IndentedEnvelope("Complete", "<CompleteResult>OK</CompleteResult>"),
         "Complete",
         {{"RESULT", "OK"}}},
        {"empty element and reference",
         Envelope("Complete", "<CompleteResult>NG</CompleteResult><Note>Unit A &amp; B</Note><Station />"),
         "Complete",
         {{"RESULT", "NG"}, {"Note", "Unit A & B"}}},
        {"fault", kFault, "Complete", {{"faultcode", "soap:Server"}, {"RESULT", "x < y"}}},
        {"html page",
         "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>",
         "Complete",
         {{"title", "404 Not Found"}, {"h1", "Not Found"}}},
        {"empty reply", "", "Complete", {}},
        {"no element", "just text, no markup", "Complete", {}},
        // Verdict names are exact.
        {"function case differs", "<CompleteResult>OK</CompleteResult>", "complete", {{"CompleteResult", "OK"}}},
        {"Result", "<Result>a</Result>", "Complete", {{"RESULT", "a"}}},
        {"result", "<result>a</result>", "Complete", {{"RESULT", "a"}}},
        {"RESULT is its own name", "<RESULT>a</RESULT>", "Complete", {{"RESULT", "a"}}},
        {"FaultString", "<FaultString>a</FaultString>", "Complete", {{"FaultString", "a"}}},
        {"verdict name decoded first", "<&#82;esult>a</&#82;esult>", "Complete", {{"RESULT", "a"}}},
        // The last match under a key wins.
        {"fault after verdict",
         "<CompleteResult>OK</CompleteResult>\n<faultstring>E</faultstring>",
         "Complete",
         {{"RESULT", "E"}}},
        {"verdict after fault",
         "<faultstring>E</faultstring>\n<CompleteResult>OK</CompleteResult>",
         "Complete",
         {{"RESULT", "OK"}}},
        {"same name twice", "<A>1</A><A>2</A>", "Complete", {{"A", "2"}}},
        // Start tags.
        {"empty text", "<A></A>", "Complete", {}},
        {"self-closing", "<A/>", "Complete", {}},
        {"other attribute", "<A b=\"1\">x</A>", "Complete", {}},
        {"two spaces before xmlns", "<A  xmlns=\"u\">x</A>", "Complete", {}},
        {"xmlns", "<A xmlns=\"u\">x</A>", "Complete", {{"A", "x"}}},
        {"xmlns and more", "<A xmlns=\"u\" b=\"1\">x</A>", "Complete", {{"A", "x"}}},
        {"tab before xmlns", "<A\txmlns=\"u\">x</A>", "Complete", {}},
        // The namespace part reaches to the end of its line.
        {"xmlns joins a later element", "<A xmlns=\"u\">x</A><B>y</B><A>z</A>", "Complete", {{"A", "z"}}},
        {"line break stops the join", "<A xmlns=\"u\">x</A>\n<B>y</B><A>z</A>", "Complete", {{"A", "z"}, {"B", "y"}}},
        {"carriage return does not stop it", "<A xmlns=\"u\">x</A>\r<A>z</A>", "Complete", {{"A", "z"}}},
        {"U+2028 does not stop it", "<A xmlns=\"u\">x</A>\xE2\x80\xA8<A>z</A>", "Complete", {{"A", "z"}}},
        // Text keeps its line breaks; prefixes stay.
        {"multi-line text", "<A>one\r\ntwo</A>", "Complete", {{"A", "one\r\ntwo"}}},
        {"prefix", "<a:Code>5</a:Code>", "Complete", {{"a:Code", "5"}}},
        {"ill-formed byte", "<A>x\xFFy</A>", "Complete", {{"A", "x\xEF\xBF\xBDy"}}},
        {"ill-formed name", "<\xC0\xAF>v</\xC0\xAF>", "Complete", {{"\xEF\xBF\xBD\xEF\xBF\xBD", "v"}}},
        {"truncated sequence", "<A>\xE2\x82x</A>", "Complete", {{"A", "\xEF\xBF\xBD\xEF\xBF\xBDx"}}},
        // The name runs across markup when the text is not XML.
        {"name across markup", "<x>y</x>y</x>y</x>y</x>", "Complete", {{"x>y</x", "y"}}},
        {"non-ASCII white space ends the name",
         "<A\xC2\xA0"
         "b>x</A\xC2\xA0"
         "b>",
         "Complete",
         {}},
        {"non-ASCII name", "<Größe>5</Größe>", "Complete", {{"Größe", "5"}}},
        {"U+FEFF is part of a name",
         "<\xEF\xBB\xBF"
         "A>1</\xEF\xBB\xBF"
         "A>",
         "Complete",
         {{"\xEF\xBB\xBF"
           "A",
           "1"}}},
        {"nested start tags", "<<A>1</A>", "Complete", {{"A", "1"}}},
        {"search resumes after a match", "<A>1</A>1</A>", "Complete", {{"A", "1"}}},
    };
    // ASSERT stops at the first reply that fails to parse, so the contents comparison only runs on
    // a value.
    for (const auto& c : cases) {
        const auto result = ParseWebServiceResult(c.reply, c.function);
        ASSERT_TRUE(result.has_value()) << c.name;
        EXPECT_EQ(DetailedForm(*result), DetailedForm(c.expected)) << c.name;
    }
}

// The verdict comes from function+"Result", "Result", "result" or "faultstring" with references
// kept as written; a verdict with xmlns or a prefix is not taken. A pair needs InfoName directly
// followed by InfoValue, with only white space between them. That white space may be non-ASCII,
// but U+FEFF breaks the pair. The value must be non-empty. The name is decoded, kept with its
// blanks, and skipped when it is blank after decoding. Later pairs win and may overwrite RESULT.
TEST(ParseInfoNameValuesTest, PicksTheVerdictAndThePairs) {
    // The second pair puts CRLF and indentation between name and value and escapes an ampersand in
    // the value, which must come out decoded.
    const std::string pairs =
        "<Info><InfoName>MODEL</InfoName><InfoValue>AB-100</InfoValue></Info>"
        "<Info><InfoName>LOT</InfoName>\r\n  <InfoValue>L&amp;1</InfoValue></Info>";
    const std::string verdict = "<GetKeyInfoFromViewResult>OK</GetKeyInfoFromViewResult>";
    // The verdict plus both pairs, the LOT value decoded to "L&1".
    const ResultSet full = {{"RESULT", "OK"}, {"MODEL", "AB-100"}, {"LOT", "L&1"}};
    const std::string fn = "GetKeyInfoFromView";
    // The same content wrapped both ways, plus bare fragments for single rules.
    const ParseCase cases[] = {
        {"one line", Envelope(fn, verdict + "<List>" + pairs + "</List>"), fn, full},
        {"indented", IndentedEnvelope(fn, verdict + "\r\n      <List>\r\n        " + pairs + "\r\n      </List>"), fn,
         full},
        {"fault keeps references", kFault, fn, {{"RESULT", "x &lt; y"}}},
        {"verdict keeps references",
         "<GetKeyInfoFromViewResult>A &amp; B</GetKeyInfoFromViewResult>",
         fn,
         {{"RESULT", "A &amp; B"}}},
        {"verdict with xmlns", "<GetKeyInfoFromViewResult xmlns=\"u\">OK</GetKeyInfoFromViewResult>", fn, {}},
        {"prefixed verdict", "<a:Result>OK</a:Result>", fn, {}},
        {"later verdict wins",
         "<Result>first</Result><x>1</x><faultstring>late</faultstring>",
         fn,
         {{"RESULT", "late"}}},
        {"other elements passed over", "<Note>n</Note><result>r</result>", fn, {{"RESULT", "r"}}},
        {"empty reply", "", fn, {}},
        // Pairs.
        {"empty value", "<InfoName>EMPTY</InfoName><InfoValue></InfoValue>", fn, {}},
        {"self-closing value", "<InfoName>X</InfoName><InfoValue />", fn, {}},
        {"markup between", "<InfoName>X</InfoName><Other/><InfoValue>2</InfoValue>", fn, {}},
        {"reverse order", "<InfoValue>2</InfoValue><InfoName>X</InfoName>", fn, {}},
        {"white-space name", "<InfoName> </InfoName><InfoValue>x</InfoValue>", fn, {}},
        {"referenced white-space name", "<InfoName>&#32;&nbsp;</InfoName><InfoValue>x</InfoValue>", fn, {}},
        {"name keeps its blanks", "<InfoName> LOT </InfoName><InfoValue>1</InfoValue>", fn, {{" LOT ", "1"}}},
        {"decoded name", "<InfoName>A&amp;B</InfoName><InfoValue>1</InfoValue>", fn, {{"A&B", "1"}}},
        {"pair replaces the verdict",
         verdict + "<InfoName>RESULT</InfoName><InfoValue>over</InfoValue>",
         fn,
         {{"RESULT", "over"}}},
        {"pair named like a verdict", "<InfoName>Result</InfoName><InfoValue>v</InfoValue>", fn, {{"Result", "v"}}},
        {"later pair wins",
         "<InfoName>A</InfoName><InfoValue>1</InfoValue><InfoName>A</InfoName><InfoValue>2</InfoValue>",
         fn,
         {{"A", "2"}}},
        {"non-ASCII white space between",
         "<InfoName>A</InfoName>\xE3\x80\x80\xC2\x85<InfoValue>1</InfoValue>",
         fn,
         {{"A", "1"}}},
        {"U+FEFF between", "<InfoName>A</InfoName>\xEF\xBB\xBF<InfoValue>1</InfoValue>", fn, {}},
        {"unpaired name then a pair",
         "<InfoName>A</InfoName><InfoName>B</InfoName><InfoValue>2</InfoValue>",
         fn,
         {{"B", "2"}}},
        {"ill-formed value", "<InfoName>A</InfoName><InfoValue>\xFF</InfoValue>", fn, {{"A", "\xEF\xBF\xBD"}}},
    };
    for (const auto& c : cases) {
        const auto result = ParseInfoNameValues(c.reply, c.function);
        ASSERT_TRUE(result.has_value()) << c.name;
        EXPECT_EQ(DetailedForm(*result), DetailedForm(c.expected)) << c.name;
    }
}

// Numeric references take decimal or x/X hex digits, the semicolon is optional, and leading zeros
// are fine. Zero, surrogates, values past the top and digit runs of any length each become one
// fixed three-byte sequence, the one ill-formed bytes become in the parser tests. Codes 0x80 to
// 0x9F map through a table, and unmapped ones stay as their own code. Named references are
// case-sensitive and decoded in one pass. A legacy name without a semicolon matches as a prefix
// ("&notit;" uses "not"), while a longer full name such as "&notin;" takes precedence. Unknown or
// malformed references stay literal.
TEST(DecodeCharacterReferencesTest, DecodesAsHtmlTextContent) {
    const struct {
        std::string in;
        std::string expected;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"&#128;", "\xE2\x82\xAC"},
        {"&#x41;&#65&#X4a;&#x4A", "AAJJ"},
        {"&#x80;&#x81;&#x8D;&#x9F;", "\xE2\x82\xAC\xC2\x81\xC2\x8D\xC5\xB8"},  // the 1252 table; gaps stay
        {"&#0;&#xD800;&#xDFFF;&#x110000;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
        {"&#99999999999999999999999999999999999999;", "\xEF\xBF\xBD"},  // never overflows
        {"&#x0000000000000000000041;", "A"},
        {"&#;&#x;&#X;&#xg;&#a", "&#;&#x;&#X;&#xg;&#a"},  // no digit, no reference
        {"&#65x", "Ax"},
        {"&#x41g", "Ag"},
        {"&#13;&#1;", "\r\x01"},
        {"&nbsp;", "\xC2\xA0"},
        {"&amp;lt;", "&lt;"},  // a single pass
        {"&nosuchname;", "&nosuchname;"},
        {"&notit;",
         "\xC2\xAC"
         "it;"},  // the legacy prefix
        {"&notin;", "\xE2\x88\x89"},
        {"&notinx",
         "\xC2\xAC"
         "inx"},
        {"&ampx&amp", "&x&"},
        {"&AMP;&Amp;", "&&Amp;"},                               // names are case-sensitive
        {"&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8"},            // two code points
        {"&CounterClockwiseContourIntegral;", "\xE2\x88\xB3"},  // the longest name
        {"&lt", "<"},
        {"&", "&"},
        {"&&amp;", "&&"},
        {"& amp;", "& amp;"},
        {"&;", "&;"},
        {"a&b", "a&b"},
        {"&frac12;&frac12x", "\xC2\xBD\xC2\xBDx"},
        {"&aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;", "&aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;"},
        {"&ltaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;", "<aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;"},
        {"\xC3\xA9&eacute;", "\xC3\xA9\xC3\xA9"},
    };
    // The input is printed with a failure, since expected outputs are mostly raw bytes.
    for (const auto& c : cases) EXPECT_EQ(DecodeCharacterReferences(c.in), c.expected) << c.in;
}

// Checks every table entry against the decoder rather than sampled names, so a decoder that loses
// any entry fails here.
TEST(DecodeCharacterReferencesTest, EveryTableEntryDecodes) {
    // Each name decodes, written as is, to its code points; the table is the whole standard one.
    std::size_t legacy = 0;
    // first is the entry's code point and second a possible second one, both appended as UTF-8 to
    // build the expected bytes.
    for (const NamedReference& ref : NamedReferences()) {
        std::string expected;
        AppendUtf8(expected, ref.first);
        // A zero second means a single code point; "&NotEqualTilde;" is one of the entries that
        // has two.
        if (ref.second) AppendUtf8(expected, ref.second);
        EXPECT_EQ(DecodeCharacterReferences("&" + std::string(ref.name())), expected) << ref.name();
        // Names without a trailing semicolon are the legacy forms that also decode without one.
        if (!ref.name().ends_with(';')) ++legacy;
    }
    // Fixed totals of 2231 entries, 106 of them legacy; adding or dropping a table entry fails
    // these counts.
    EXPECT_EQ(NamedReferences().size(), 2231u);
    EXPECT_EQ(legacy, 106u);
}

}  // namespace
}  // namespace vantrel
