/*
 * Table-driven tests of ParseArgumentText, then tests of ReadArgumentFile on files in a scratch
 * directory. Each parse case holds a label, a file text and either the expected argument set or
 * the exact error message, and CheckParse chooses which check to run from the kind of expectation.
 * The case tables cover keys and values, sections and lines, block values and joined lines, value
 * references and failures. Two further tests bound how far references may grow one value and all
 * values together. The disk tests check the file-level messages, which name the path, and the 4
 * MiB file size bound.
 */
#include "ArgumentFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include "ScratchDirectory.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <variant>
#include <vector>

namespace vantrel {
namespace {

namespace fs = std::filesystem;

using TempDirTest = testing::ScratchDirectoryTest;

// ---- Argument file: whole small files in, argument set or error text out ----------------------------

using Outcome = std::variant<ArgumentSet, std::string>;  // the set, or the error text

// The label is streamed with every failed check, so a failing row in a table can be told apart
// from the other rows.
struct ParseCase {
    std::string what;
    std::string text;
    Outcome expected;
};

// Sets are compared through their DetailedForm texts, so a mismatch prints both whole sets side by
// side.
void CheckParse(const ParseCase& c) {
    const auto got = ParseArgumentText(c.text);
    if (const auto* error = std::get_if<std::string>(&c.expected)) {
        // The streamed text is only evaluated when the assertion fails, that is when got holds a
        // set, so dereferencing got there is valid; ASSERT returns at once, so got.error() is
        // never read on a value.
        ASSERT_FALSE(got.has_value()) << c.what << ": got " << DetailedForm(*got);
        EXPECT_EQ(got.error().message, *error) << c.what;
    } else {
        // Likewise got.error() is only streamed when got holds no set, and the ASSERT keeps the
        // dereference of got on the next line from running on an error.
        ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message;
        EXPECT_EQ(DetailedForm(*got), DetailedForm(std::get<ArgumentSet>(c.expected))) << c.what;
    }
}

// The line "- = first" becomes key "#1", counted per dash key, whether quoted or not. The earlier
// of ':' and '=' splits the line, so "a:b = c" gives a = "b = c". Trimming removes U+00A0 and
// U+3000 but not lone 0xA0 bytes, which are not valid UTF-8.
TEST(ParseArgumentTextTest, KeysAndValues) {
    const ParseCase cases[] = {
        {"comment cut", "[SFC]\nRemark = ab#cd\n", ArgumentSet{{"Remark", "ab"}}},
        {"colon inside value", "[SFC]\nTime = 12:30\n", ArgumentSet{{"Time", "12:30"}}},
        {"colon as delimiter", "[SFC]\nURL: a=b\n", ArgumentSet{{"URL", "a=b"}}},
        {"apostrophes and comment", "[SFC]\nStation = 'ST 01' ; line 3\n", ArgumentSet{{"Station", "ST 01"}}},
        {"empty value", "[SFC]\nEmpty =\n", ArgumentSet{{"Empty", ""}}},
        {"numbered key", "[SFC]\n- = first\n", ArgumentSet{{"#1", "first"}}},
        {"semicolon cut without blank", "[SFC]\na = x;y\n", ArgumentSet{{"a", "x"}}},
        {"cut keeps opening double quote", "[SFC]\na = \"quoted;x\"\n", ArgumentSet{{"a", "\"quoted"}}},
        {"third apostrophe keeps all", "[SFC]\na = 'x'y'\n", ArgumentSet{{"a", "'x'y'"}}},
        {"only one pair removed", "[SFC]\na = \"'x'\"\n", ArgumentSet{{"a", "'x'"}}},
        {"empty quotes", "[SFC]\na = ''\n", ArgumentSet{{"a", ""}}},
        {"lone quote", "[SFC]\na = \"\n", ArgumentSet{{"a", "\""}}},
        {"trimmed white space beyond ASCII", "[SFC]\na =\xC2\xA0 x \xE3\x80\x80\n", ArgumentSet{{"a", "x"}}},
        {"first delimiter wins", "[SFC]\na:b = c\n", ArgumentSet{{"a", "b = c"}}},
        {"inner blanks in name", "[SFC]\n  Unit Serial  = 7\n", ArgumentSet{{"Unit Serial", "7"}}},
        {"names differ by case", "[SFC]\nKey = 1\nkey = 2\n", ArgumentSet{{"Key", "1"}, {"key", "2"}}},
        {"apostrophes do not quote a name", "[SFC]\n'a b' = c\n", ArgumentSet{{"'a b'", "c"}}},
        {"double-quoted name", "[SFC]\n\"a=b;c\" = d\n", ArgumentSet{{"a=b;c", "d"}}},
        {"backtick name, text before delimiter ignored", "[SFC]\n` x#y ` junk = z\n", ArgumentSet{{"x#y", "z"}}},
        {"triple-quoted name", "[SFC]\n\"\"\"q\"uo\"\"\" = v\n", ArgumentSet{{"q\"uo", "v"}}},
        {"quoted dash is numbered too", "[SFC]\n\"-\" = a\n- = b\n", ArgumentSet{{"#1", "a"}, {"#2", "b"}}},
        {"later line wins", "[SFC]\na = 1\nb = 2\na = 3\n", ArgumentSet{{"a", "3"}, {"b", "2"}}},
        {"last line without line end", "[SFC]\na = 1", ArgumentSet{{"a", "1"}}},
        {"CR LF line ends", "[SFC]\r\na = 1\r\n\r\nb = 'x'\r\n", ArgumentSet{{"a", "1"}, {"b", "x"}}},
        {"invalid UTF-8 is no white space", "[SFC]\na = \xA0x\xA0\n", ArgumentSet{{"a", "\xA0x\xA0"}}},
        {"bare triple quote at end of file", "[SFC]\na = \"\"\"", ArgumentSet{{"a", "\"\"\""}}},
    };
    // Every row runs even after an earlier one fails, because CheckParse's ASSERTs return only
    // from CheckParse itself.
    for (const auto& c : cases) CheckParse(c);
}

// Only a header spelled exactly "[SFC]" opens the argument section. Keys before any header, or
// under [DEFAULT], feed references but are never returned. In "numbers restart with each header",
// the second [SFC] numbers "- = c" as #1 again, which overwrites a, while #2 keeps b from the
// first section.
TEST(ParseArgumentTextTest, SectionsAndLines) {
    const ParseCase cases[] = {
        {"empty file", "", ArgumentSet{}},
        {"no SFC section", "a = b\n[Other]\nc = d\n", ArgumentSet{}},
        {"SFC with comments and blanks only", "[SFC]\n# a = b\n  ; c = d\n\n \t \n", ArgumentSet{}},
        {"other letter case", "[sfc]\na = b\n", ArgumentSet{}},
        {"blanks inside brackets", "[ SFC ]\na = b\n", ArgumentSet{}},
        {"other spelling beside the real one", "[sfc]\na = 1\n[SFC]\nb = 2\n", ArgumentSet{{"b", "2"}}},
        {"comment holding ] extends the name", "[SFC] ; see [x]\na = b\n", ArgumentSet{}},
        {"text after the header ignored", "[SFC] trailing\na = b\n", ArgumentSet{{"a", "b"}}},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF[SFC]\na = b\n", ArgumentSet{{"a", "b"}}},
        {"UTF-16 byte-order marks skipped", "\xFE\xFF[SFC]\na = b\n", ArgumentSet{{"a", "b"}}},
        {"UTF-16 byte-order marks skipped (LE)", "\xFF\xFE[SFC]\na = b\n", ArgumentSet{{"a", "b"}}},
        {"carriage returns alone end no line", "[SFC]\ra = b\r", ArgumentSet{}},
        {"two SFC sections merge, later value wins", "[SFC]\na = 1\nb = 2\n[X]\nc = 3\n[SFC]\na = 4\n",
         ArgumentSet{{"a", "4"}, {"b", "2"}}},
        {"numbers restart with each header", "[SFC]\n- = a\n- = b\n[X]\n- = q\n[SFC]\n- = c\n",
         ArgumentSet{{"#1", "c"}, {"#2", "b"}}},
        {"default keys are no arguments", "k = v\n[SFC]\na = b\n", ArgumentSet{{"a", "b"}}},
        {"DEFAULT header continues the default section", "[DEFAULT]\nk = v\n[SFC]\na = %(k)s\n",
         ArgumentSet{{"a", "v"}}},
    };
    for (const auto& c : cases) CheckParse(c);
}

// A backtick or a triple quote takes the value up to the last matching quote on its line, or over
// the following lines when the line has none. A trailing backslash joins the next line even when
// that line is a header or a comment. Only a blank line or the end of the file stops the joining,
// and a joined value is neither cut at comments nor stripped of quotes.
TEST(ParseArgumentTextTest, BlockValuesAndContinuations) {
    const ParseCase cases[] = {
        {"backtick keeps comment characters", "[SFC]\na = `x # y; 'z'`\n", ArgumentSet{{"a", "x # y; 'z'"}}},
        {"triple quotes keep them too", "[SFC]\na = \"\"\" x;y \"\"\" tail\n", ArgumentSet{{"a", "x;y"}}},
        {"up to the last quote on the line", "[SFC]\na = `x`y` tail\n", ArgumentSet{{"a", "x`y"}}},
        {"backtick spans lines", "[SFC]\na = `one\n  [two] # three\nfour` rest\nb = c\n",
         ArgumentSet{{"a", "one\n  [two] # three\nfour"}, {"b", "c"}}},
        {"spanning keeps CR LF", "[SFC]\r\na = \"\"\"x\r\ny\"\"\"\r\n", ArgumentSet{{"a", "x\r\ny"}}},
        {"triple quote with only a line end opens a block", "[SFC]\na = \"\"\"\nx\n\"\"\"\n", ArgumentSet{{"a", "x"}}},
        {"backslash swallows a section header", "[SFC]\nPath = C:\\dir\\\n[Other]\nb = c\n",
         ArgumentSet{{"Path", "C:\\dir[Other]"}, {"b", "c"}}},
        {"backslash swallows a comment line", "[SFC]\na = x\\\n# not a comment\n",
         ArgumentSet{{"a", "x# not a comment"}}},
        {"blank line ends the joining", "[SFC]\na = x\\\n   \nb = y\n", ArgumentSet{{"a", "x"}, {"b", "y"}}},
        {"joined line ending in backslash joins again", "[SFC]\na = 1\\\n 2 \\\n3\n4 = 5\n",
         ArgumentSet{{"a", "12 3"}, {"4", "5"}}},
        {"white space before the backslash stays", "[SFC]\na = x \\\ny\n", ArgumentSet{{"a", "x y"}}},
        {"no comment cut nor quote removal when joined", "[SFC]\na = 'x;\\\ny'\n", ArgumentSet{{"a", "'x;y'"}}},
        {"end of file ends the joining", "[SFC]\na = x\\", ArgumentSet{{"a", "x"}}},
        {"backslash inside is no escape", "[SFC]\na = x\\;y\n", ArgumentSet{{"a", "x\\"}}},
    };
    for (const auto& c : cases) CheckParse(c);
}

// "%(name)s" is looked up in SFC first and then in the default section, and the value is resolved
// again and again. A self reference in SFC takes the default value, so "k = %(k)s+" with default
// "base" gives "base+". A pass stops at the first reference it cannot resolve, so "%(none)s-%(x)s"
// stays as written.
TEST(ParseArgumentTextTest, ValueReferences) {
    // In the row "at most 99 repetitions", each repetition of default "k = x%(k)s" adds one x.
    // After 99 repetitions the value is 99 x's followed by the reference that was never resolved.
    std::string ninety_nine_x(99, 'x');
    const ParseCase cases[] = {
        {"from SFC and the default section", "[DEFAULT]\nhost = h1\n[SFC]\nurl = http://%(host)s/%(port)s\nport = 80\n",
         ArgumentSet{{"url", "http://h1/80"}, {"port", "80"}}},
        {"SFC before the default section", "host = d\n[SFC]\nhost = s\na = %(host)s\n",
         ArgumentSet{{"host", "s"}, {"a", "s"}}},
        {"stops at the first unresolvable", "[SFC]\nx = X\na = %(x)s-%(none)s\nb = %(none)s-%(x)s\n",
         ArgumentSet{{"x", "X"}, {"a", "X-%(none)s"}, {"b", "%(none)s-%(x)s"}}},
        {"self reference takes the default", "k = base\n[SFC]\nk = %(k)s+\n", ArgumentSet{{"k", "base+"}}},
        {"self reference without a default stays", "[SFC]\nk = %(k)s+\n", ArgumentSet{{"k", "%(k)s+"}}},
        {"chains resolve over repetitions", "[SFC]\na = %(b)s\nb = %(c)s.\nc = C\n",
         ArgumentSet{{"a", "C."}, {"b", "C."}, {"c", "C"}}},
        {"every occurrence replaced", "[SFC]\na = %(c)s%(c)s\nc = C\n", ArgumentSet{{"a", "CC"}, {"c", "C"}}},
        {"names compare exactly", "[SFC]\na = %(B)s\nb = x\n", ArgumentSet{{"a", "%(B)s"}, {"b", "x"}}},
        {"not references", "[SFC]\na = %()s %(b) %(b}s\nb = x\n", ArgumentSet{{"a", "%()s %(b) %(b}s"}, {"b", "x"}}},
        {"name runs to the first closing parenthesis", "[SFC]\na = %(%(b)s\n%(b = y\nb = x\n",
         ArgumentSet{{"a", "y"}, {"%(b", "y"}, {"b", "x"}}},
        {"result trimmed, stored value used untrimmed", "[SFC]\na = <%(b)s>\nb = ' x '\n",
         ArgumentSet{{"a", "< x >"}, {"b", "x"}}},
        {"whole value trimmed after resolving", "[SFC]\na = %(b)s\nb = ' x '\n", ArgumentSet{{"a", "x"}, {"b", "x"}}},
        {"at most 99 repetitions", "k = x%(k)s\n[SFC]\na = %(k)s\n", ArgumentSet{{"a", ninety_nine_x + "%(k)s"}}},
        {"doubling fails with the key named", "x = %(x)s%(x)s\n[SFC]\nFine = 1\nDoubled = %(x)s\n",
         std::string("value of key \"Doubled\" grows beyond 1 MiB while its value references are resolved")},
    };
    for (const auto& c : cases) CheckParse(c);
}

// Messages quote the offending line with its line end, except the last line of a file, which has
// none. Unclosed block messages give the first and the last line of the block in escaped form.
TEST(ParseArgumentTextTest, Failures) {
    const ParseCase cases[] = {
        {"header without ]", "[SFC]\na = b\n  [SFC\n", std::string("unclosed section: [SFC\n")},
        {"header without ], CR LF", "[SFC\r\n", std::string("unclosed section: [SFC\r\n")},
        {"empty header", "[]\n", std::string("empty section name")},
        {"no delimiter, in the default section", "oops\n[SFC]\na = b\n",
         std::string("key-value delimiter not found: oops\n")},
        {"no delimiter in another section", "[SFC]\na = b\n[X]\n  oops",
         std::string("key-value delimiter not found: oops")},
        {"empty key name", "[SFC]\n   = x\n", std::string("empty key name: = x\n")},
        {"empty key name with colon", "[SFC]\n:x\n", std::string("empty key name: :x\n")},
        {"unclosed quoted name", "[SFC]\n\"abc = d\n", std::string("missing closing key quote: \"abc = d\n")},
        {"unclosed backtick name", "[SFC]\n`abc = d", std::string("missing closing key quote: `abc = d")},
        {"no delimiter after quoted name", "[SFC]\n\"abc\" d\n",
         std::string("key-value delimiter not found: \"abc\" d\n")},
        {"empty quoted name", "[SFC]\n\" \u3000 \" = x\n", std::string("error creating new key: empty key name")},
        {"short triple quote is a single quote", "[SFC]\n\"\"\"=x\n",
         std::string("error creating new key: empty key name")},
        {"backtick block not closed", "[SFC]\nk = `abc\nfoo \"x\"\n\tbar\n",
         std::string("missing closing key quote from \"`abc\\n\" to \"\\tbar\\n\"")},
        {"backtick block not closed on the last line", "[SFC]\n  k = `abc",
         std::string("missing closing key quote from \"`abc\" to \"  k = `abc\"")},
        {"triple quote block not closed", "[SFC]\nk = \"\"\"abc\r\nx\"\"\r\n",
         std::string("missing closing key quote from \"\\\"\\\"\\\"abc\\r\\n\" to \"x\\\"\\\"\\r\\n\"")},
    };
    for (const auto& c : cases) CheckParse(c);
}

// Values may be long; only growth through references is bounded.
TEST(ParseArgumentTextTest, BoundAppliesToGrowthOnly) {
    // The value holds 2 MiB of 'v' plus the 5-byte reference "%(s)s". With s = "1" it shrinks by 4
    // bytes and is accepted, although it is longer than the bound.
    const std::string big(2 * kMaxResolvedValueSize, 'v');
    auto got = ParseArgumentText("[SFC]\nbig = " + big + "%(s)s\ns = 1\n");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ((*got)["big"], big + "1");

    // With s = "12345678" the same value grows by 3 bytes beyond its written length, and now the
    // bound refuses it.
    got = ParseArgumentText("[SFC]\nbig = " + big + "%(s)s\ns = 12345678\n");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "value of key \"big\" grows beyond 1 MiB while its value references are resolved");

    // Up to the bound exactly is fine.
    const std::string half(kMaxResolvedValueSize / 2, 'h');
    // Two references to half the bound add up to exactly the bound, which is still accepted.
    got = ParseArgumentText("[SFC]\na = %(h)s%(h)s\nh = " + half + "\n");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ((*got)["a"].size(), kMaxResolvedValueSize);
}

// Many keys that each refer to one big value: each stays under its own bound, together they may not.
TEST(ParseArgumentTextTest, BoundOnAllValuesTogether) {
    // Sixteen keys each take one bound-sized copy of the default value. That set is accepted, and
    // in the next set the 17th key is the one named in the error.
    const std::string big(kMaxResolvedValueSize, 'v');
    std::string text = "[DEFAULT]\nbig = " + big + "\n[SFC]\n";
    for (int i = 1; i <= 16; ++i) text += "k" + std::to_string(i) + " = %(big)s\n";
    auto got = ParseArgumentText(text);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // The default key "big" is not counted among the returned arguments.
    EXPECT_EQ(got->size(), 16u);

    got = ParseArgumentText(text + "k17 = %(big)s\nk18 = %(big)s\n");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message,
              "value of key \"k17\" takes the arguments beyond 16 MiB in all while value references are resolved");
}

// ---- Argument file on disk ---------------------------------------------------------------------------

using ReadArgumentFileTest = TempDirTest;

// The file on disk keeps its byte-order mark, comment, CR LF ends and colon delimiter. An empty
// device yields an empty set, not an error.
TEST_F(ReadArgumentFileTest, ReadsTheFile) {
    Put(Path("a.ini"), "\xEF\xBB\xBF; station file\r\n[SFC]\r\nUnitSerialNumber = SN01\r\nStation: T3\r\n");
    const auto got = ReadArgumentFile(Path("a.ini"));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(DetailedForm(*got), DetailedForm(ArgumentSet{{"UnitSerialNumber", "SN01"}, {"Station", "T3"}}));

    const auto empty = ReadArgumentFile("/dev/null");
    ASSERT_TRUE(empty.has_value()) << empty.error().message;
    EXPECT_TRUE(empty->empty());
}

// An open error reads "open PATH: reason". A directory opens but fails at the first read, so its
// message carries the "BOM: " prefix.
TEST_F(ReadArgumentFileTest, OpenAndReadErrorsNameThePath) {
    const auto missing = ReadArgumentFile(Path("none.ini"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "open " + Path("none.ini") + ": no such file or directory");

    const auto directory = ReadArgumentFile(dir_.string());
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().message, "BOM: read " + dir_.string() + ": is a directory");

    Put(Path("f"), "x");
    const auto not_dir = ReadArgumentFile(Path("f") + "/a.ini");
    ASSERT_FALSE(not_dir.has_value());
    EXPECT_EQ(not_dir.error().message, "open " + Path("f") + "/a.ini: not a directory");
}

// A file may be at most 4 MiB: one that says it is larger is not read at all, one that gives no size
// (a device) is read only up to the bound.
TEST_F(ReadArgumentFileTest, SizeBound) {
    // A file of exactly kMaxArgumentFileSize bytes is accepted, and its one key is still found
    // after the filler of semicolons.
    const std::string line = "[SFC]\nk = v\n";
    Put(Path("at.ini"), line + std::string(kMaxArgumentFileSize - line.size(), ';'));
    const auto at = ReadArgumentFile(Path("at.ini"));
    ASSERT_TRUE(at.has_value()) << at.error().message;
    EXPECT_EQ(at->size(), 1u);

    {
        // Each ofstream is a temporary closed at the end of its statement, so the file is complete
        // before it is resized or read. The over-bound file is one byte larger than the accepted
        // one.
        std::ofstream(Path("over.ini"), std::ios::app)
            << line << std::string(kMaxArgumentFileSize - line.size() + 1, ';');
        std::ofstream(Path("sparse.ini"), std::ios::app) << line;
        // The value 30 << 30 is 30 GiB. resize_file grows the file without writing data, so only
        // its stated size is over the bound.
        fs::resize_file(Path("sparse.ini"), std::uintmax_t{30} << 30);
    }
    // All three cases, the file one byte over, the sparse file and the endless device, must give
    // the same message with their own path.
    for (const std::string& path : {Path("over.ini"), Path("sparse.ini"), std::string("/dev/zero")}) {
        const auto got = ReadArgumentFile(path);
        ASSERT_FALSE(got.has_value()) << path;
        EXPECT_EQ(got.error().message, "read " + path + ": file too large (over 4 MiB)");
    }
}

}  // namespace
}  // namespace vantrel
