// The JSON reader that settings files, upgrade records and the firmware catalogue pass: what it reads, and every
// kind of text it refuses, with the place it names.
#include "device/StrictJson.h"

#include <gtest/gtest.h>

#include <cstdio>

using strictjson::Error;
using strictjson::Limits;
using strictjson::Value;

namespace
{
    /** A value written back compactly: reals marked with a trailing 'r', strings as their UTF-8 bytes. */
    std::string show (const Value& v)
    {
        // Checks the kinds in a fixed order and returns at the first that matches. Whatever is
        // none of null, bool, integer, string or real falls through to the container code below.
        if (v.isNull())     return "null";
        if (v.isBool())     return v.asBool() ? "true" : "false";
        // Integers print in decimal with no marker. So the -0 of the input shows as 0 and stays
        // apart from a real 0.0, which shows as 0r.
        if (v.isInteger())  return std::to_string (v.asInteger());
        // The string goes out unescaped, so expected texts hold the raw bytes. A \b read from the
        // input appears as the byte itself, and é as its two UTF-8 bytes.
        if (v.isString())   return "\"" + v.asString() + "\"";

        if (v.isReal())
        {
            char text[32];
            // %g keeps six significant digits and drops a point with nothing after it, so 1e3
            // shows as 1000r and 1.123456789 as 1.12346r.
            std::snprintf (text, sizeof (text), "%gr", v.asReal());
            return text;
        }

        // Both loops below run for every container. An array's text is right only while asObject
        // of an array yields nothing, and likewise asArray of an object; the last test expects
        // empty results from reads of the wrong kind.
        std::string out = v.isArray() ? "[" : "{";

        // A comma goes before every element but the first. out is just the opening bracket (size
        // 1) until an element is added, so it grows "[" then "[1" then "[1,2".
        for (const auto& item : v.asArray())
            out += (out.size() > 1 ? "," : "") + show (item);

        // Keys are written as given, without escaping. Members come in the order the reader keeps,
        // which the members-in-order case expects to be the order of the text.
        for (const auto& member : v.asObject())
            out += (out.size() > 1 ? "," : "") + ("\"" + member.key + "\":") + show (member.value);

        return out + (v.isArray() ? "]" : "}");
    }

    // An array nested the given number of levels deep: nested (3) is "[[[]]]", three containers
    // with the innermost empty.
    std::string nested (int levels)
    {
        return std::string ((size_t) levels, '[') + std::string ((size_t) levels, ']');
    }

    // Names each kind so that a failed comparison prints a word rather than the enum's number.
    const char* kindName (Error::Kind kind)
    {
        switch (kind)
        {
            case Error::Kind::none:             return "none";
            case Error::Kind::empty:            return "empty";
            case Error::Kind::nulByte:          return "nulByte";
            case Error::Kind::notUtf8:          return "notUtf8";
            case Error::Kind::syntax:           return "syntax";
            case Error::Kind::tooDeep:          return "tooDeep";
            case Error::Kind::numberTooLong:    return "numberTooLong";
            case Error::Kind::numberOutOfRange: return "numberOutOfRange";
            case Error::Kind::trailingText:     return "trailingText";
            case Error::Kind::duplicateKey:     return "duplicateKey";
        }

        // Reached only by a value that matches none of the listed enumerators.
        return "?";
    }
}

// Each case parses its text under its limits and must succeed. Where an expected text is given,
// the result must also write back as that text through show.
TEST (StrictJson, ReadsJsonAsItIsWritten)
{
    const struct
    {
        const char* what;
        std::string text;
        // The first field bounds nesting and the second the digits of a number, as the cases use
        // them. With { 16, 9 }, both 123456789 and 1.123456789 read, yet ten digits in the integer
        // part, the fraction or the exponent are refused, so digits are counted per part. {} takes
        // the reader's defaults.
        Limits limits;
        // The expected write-back, or nullptr when only a successful read is checked. In the
        // nullptr case, a million levels are asked and 256 levels read, so the ceiling the request
        // is held to is at least 256.
        const char* read;
    } cases[] = {
        { "empty containers",           "{}",                                           {}, "{}" },
        { "white space JSON has",       " \t\r\n[ ] \n\t",                              {}, "[]" },
        { "every kind of value",        R"({"a": [1, -2, 0, -0, true, false, null], "b": {"c": "d"}})", {},
                                        R"({"a":[1,-2,0,0,true,false,null],"b":{"c":"d"}})" },
        { "numbers with a fraction or an exponent are reals",
                                        "[1.5, -0.25, 1e3, 2E+2, 5e-1, 0.0]",           {}, "[1.5r,-0.25r,1000r,200r,0.5r,0r]" },
        { "the widest integers",        "[9223372036854775807, -9223372036854775808]",  {}, "[9223372036854775807,-9223372036854775808]" },
        { "members in the order given", R"({"b": 1, "a": 2, "c": {}})",                 {}, R"({"b":1,"a":2,"c":{}})" },
        { "the escapes JSON has",       R"(["\"\\\/", "\b\f\n\r\t"])",                  {}, "[\"\"\\/\",\"\b\f\n\r\t\"]" },
        { "\\u escapes, a pair for a character past U+FFFF",
                                        R"(["\u0041\u00e9\u20AC", "\uD83C\uDFB9"])",    {}, "[\"A\xC3\xA9\xE2\x82\xAC\",\"\xF0\x9F\x8E\xB9\"]" },
        { "UTF-8 as it is",             "{\"\xC3\xA9\": \"\xF0\x9F\x8E\xB9\"}",         {}, "{\"\xC3\xA9\":\"\xF0\x9F\x8E\xB9\"}" },
        { "a single quote in a string", R"(["it's"])",                                  {}, R"(["it's"])" },
        { "as deep as allowed",         nested (16),                                    { 16, 0 }, "[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]" },
        { "as many digits as allowed",  "[123456789, 1.123456789]",                     { 16, 9 }, "[123456789,1.12346r]" },
        { "a depth asked beyond the ceiling is the ceiling",
                                        nested (256),                                   { 1000000, 0 }, nullptr },
    };

    for (const auto& c : cases)
    {
        const auto result = strictjson::parse (c.text, c.limits);
        // ASSERT leaves the whole test at the first case that does not read, so later cases go
        // unchecked in that run. where() shows the reason and the place.
        ASSERT_TRUE (result.ok()) << c.what << ": " << result.error.where();

        if (c.read != nullptr)
        {
            EXPECT_EQ (show (result.value), c.read) << c.what;
        }
    }
}

// Each case must fail with the expected kind and place. The cases also fix which fault wins when a
// text has several: a NUL byte is named even after bad UTF-8. A repeated key is reported only when
// the rest of the text is good, so a trailing comma, trailing text or an over-long number after it
// is named instead.
TEST (StrictJson, RefusesEveryTextThatIsNotStrictJsonNamingThePlace)
{
    const struct
    {
        const char* what;
        std::string text;
        Limits limits;
        Error::Kind kind;
        const char* where;      // Error::where(), or for the kinds that name no place of their own just the line
    } cases[] = {
        // The bytes.
        { "nothing",                    "",                         {}, Error::Kind::empty,     "line 1: no JSON value, only white space" },
        { "white space only",           " \n ",                     {}, Error::Kind::empty,     "line 2: no JSON value, only white space" },
        { "a NUL byte",                 std::string ("[1,\n\0]", 6), {}, Error::Kind::nulByte,  "line 2: a NUL byte" },
        { "a NUL byte after bad UTF-8", std::string ("[\"\xC0\xAF\",\n\0]", 9), {}, Error::Kind::nulByte, "line 2: a NUL byte" },
        { "an overlong \"/\"",          "[\n\"\xC0\xAF\"]",         {}, Error::Kind::notUtf8,   "line 2: bytes that are not well-formed UTF-8" },
        { "a surrogate",                "[\"\xED\xA0\x80\"]",       {}, Error::Kind::notUtf8,   "line 1: bytes that are not well-formed UTF-8" },
        { "a sequence cut short",       "[\"\xE2\x82\"]",           {}, Error::Kind::notUtf8,   "line 1: bytes that are not well-formed UTF-8" },
        { "a stray continuation byte",  "[\"\x80\"]",               {}, Error::Kind::notUtf8,   "line 1: bytes that are not well-formed UTF-8" },
        { "past U+10FFFF",              "[\"\xF4\x90\x80\x80\"]",   {}, Error::Kind::notUtf8,   "line 1: bytes that are not well-formed UTF-8" },
        { "Latin-1",                    "{\"a\": \"\xE9t\xE9\"}",   {}, Error::Kind::notUtf8,   "line 1: bytes that are not well-formed UTF-8" },

        // The shape, in JUCE's words and at JUCE's places, columns counted in characters.
        { "a root that is no container", "\"a\"",                  {}, Error::Kind::syntax,    "line 1, column 1: Expected '{' or '['" },
        { "a missing colon",            "{\"a\" 1}",                {}, Error::Kind::syntax,    "line 1, column 6: Expected ':'" },
        { "a missing comma in a list",  "[1 2]",                    {}, Error::Kind::syntax,    "line 1, column 4: Expected ',' or ']'" },
        { "a missing comma in an object", "{\n  \"a\": 1\n  \"b\": 2\n}", {}, Error::Kind::syntax, "line 3, column 3: Expected ',' or '}'" },
        { "characters, not bytes, counted", "{\"\xC3\xA9\": 1 2}",  {}, Error::Kind::syntax,    "line 1, column 9: Expected ',' or '}'" },
        { "a name not in quotes",       "{a: 1}",                   {}, Error::Kind::syntax,    "line 1, column 2: Expected a property name in double-quotes" },
        { "an empty name",              "{\"\": 1}",                {}, Error::Kind::syntax,    "line 1, column 3: Invalid property name" },
        { "a word JSON has not",        "[tru]",                    {}, Error::Kind::syntax,    "line 1, column 2: Syntax error" },
        { "a value missing at the end", "{\"a\":",                  {}, Error::Kind::syntax,    "line 1, column 6: Syntax error" },
        { "a string cut short",         "[\"abc",                   {}, Error::Kind::syntax,    "line 1, column 6: Unexpected EOF in string constant" },
        { "a list cut short",           "[1, 2",                    {}, Error::Kind::syntax,    "line 1, column 6: Expected ',' or ']'" },
        { "a list cut short after a comma", "[1, ",                 {}, Error::Kind::syntax,    "line 1, column 2: Unexpected EOF in array declaration" },
        { "an object cut short",        "{\"a\": 1,",               {}, Error::Kind::syntax,    "line 1, column 2: Unexpected EOF in object declaration" },
        { "U+0000, which JUCE's strings end at", "[\"\\u0000\"]",   {}, Error::Kind::syntax,    "line 1, column 9: Unexpected EOF in string constant" },

        // Where JUCE's reader is lenient.
        { "single quotes",              "{'a': 1}",                 {}, Error::Kind::syntax,    "line 1: text in single quotes, where JSON takes double quotes" },
        { "single quotes for a value",  "[\n\"a\", 'b']",           {}, Error::Kind::syntax,    "line 2: text in single quotes, where JSON takes double quotes" },
        { "an escape JSON has not",     "[\"\\i\"]",                {}, Error::Kind::syntax,    "line 1: \\i is no escape JSON knows" },
        { "an escaped single quote",    "[\"\\'\"]",                {}, Error::Kind::syntax,    "line 1: \\' is no escape JSON knows" },
        { "an escaped \"é\"",           "[\"\\\xC3\xA9\"]",         {}, Error::Kind::syntax,    "line 1: \\\xC3\xA9 is no escape JSON knows" },
        { "a short \\u",                "[\"\\u12\"]",              {}, Error::Kind::syntax,    "line 1: \\u must be followed by four hexadecimal digits" },
        { "a \\u that is no number",    "[\"\\u12G4\"]",            {}, Error::Kind::syntax,    "line 1: \\u must be followed by four hexadecimal digits" },
        { "the first half of a pair",   "[\"\\uD800\"]",            {}, Error::Kind::syntax,    "line 1: a \\u escape gives half of a character" },
        { "the second half of a pair",  "[\"\\uDC00\"]",            {}, Error::Kind::syntax,    "line 1: a \\u escape gives half of a character" },
        { "a pair's halves apart",      "[\"\\uD800\\u0041\"]",     {}, Error::Kind::syntax,    "line 1: a \\u escape gives half of a character" },
        { "a tab in a string",          "[\"a\tb\"]",               {}, Error::Kind::syntax,    "line 1: a control character in a string, where JSON takes an escape" },
        { "a line break in a string",   "[\"a\nb\"]",               {}, Error::Kind::syntax,    "line 1: a control character in a string, where JSON takes an escape" },
        { "a comma before ']'",         "[1,]",                     {}, Error::Kind::syntax,    "line 1, column 4: Syntax error" },
        { "a comma before '}'",         "{\"a\": 1,}",              {}, Error::Kind::syntax,    "line 1, column 9: Expected a property name in double-quotes" },
        { "a leading zero",             "[01]",                     {}, Error::Kind::syntax,    "line 1, column 3: Syntax error in number" },
        { "a minus alone",              "[-]",                      {}, Error::Kind::syntax,    "line 1, column 3: Syntax error in number" },
        { "a minus apart from its number", "[- 1]",                 {}, Error::Kind::syntax,    "line 1, column 3: Syntax error in number" },
        { "a plus",                     "[+1]",                     {}, Error::Kind::syntax,    "line 1, column 2: Syntax error" },
        { "a point with no digits after", "[1.]",                   {}, Error::Kind::syntax,    "line 1, column 4: Syntax error in number" },
        { "a point with no digits before", "[.5]",                  {}, Error::Kind::syntax,    "line 1, column 2: Syntax error" },
        { "an exponent with no digits", "[1e+]",                    {}, Error::Kind::syntax,    "line 1, column 5: Syntax error in number" },
        { "hexadecimal",                "[0x10]",                   {}, Error::Kind::syntax,    "line 1, column 3: Syntax error in number" },
        { "NaN",                        "[NaN]",                    {}, Error::Kind::syntax,    "line 1, column 2: Syntax error" },
        { "a form feed between values", "[1,\f2]",                  {}, Error::Kind::syntax,
                                        "line 1, column 4: a form feed or vertical tab, where JSON takes only spaces, tabs and line breaks" },
        { "a vertical tab before the root", "\v{}",                  {}, Error::Kind::syntax,
                                        "line 1, column 1: a form feed or vertical tab, where JSON takes only spaces, tabs and line breaks" },
        { "text after the root",        "{}\n x",                   {}, Error::Kind::trailingText, "line 2" },
        { "a second root",              "[] []",                    {}, Error::Kind::trailingText, "line 1" },

        // Bounds.
        { "one level too deep",         nested (17),                { 16, 0 }, Error::Kind::tooDeep,  "line 1" },
        { "a hundred thousand levels",  std::string (100000, '['),  {},        Error::Kind::tooDeep,  "line 1" },
        { "too many digits",            "[1234567890]",             { 16, 9 }, Error::Kind::numberTooLong, "line 1" },
        { "too many digits after the point", "[1.1234567890]",      { 16, 9 }, Error::Kind::numberTooLong, "line 1" },
        { "too many digits in the exponent", "[1e1234567890]",      { 16, 9 }, Error::Kind::numberTooLong, "line 1" },
        { "an integer past 64 bits",    "[9223372036854775808]",    {},        Error::Kind::numberOutOfRange, "line 1" },
        { "a negative one past 64 bits", "[-9223372036854775809]",  {},        Error::Kind::numberOutOfRange, "line 1" },
        { "one that would wrap",        "[18446744073709551617]",   {},        Error::Kind::numberOutOfRange, "line 1" },
        { "past a double's range",      "[1e400]",                  {},        Error::Kind::numberOutOfRange, "line 1" },

        // A key twice, decoded before it is compared, named with its line and the key of its object.
        { "a key twice at the root",    "{\"a\": 1,\n \"a\": 2}",   {}, Error::Kind::duplicateKey, "line 2" },
        { "once escaped",               "{\"x\": {\"a\": 1, \"\\u0061\": 2}}", {}, Error::Kind::duplicateKey, "line 1" },
        { "once as a pair of escapes",  "{\"\xF0\x9F\x8E\xB9\": 1,\n\n\"\\uD83C\\uDFB9\": 2}", {}, Error::Kind::duplicateKey, "line 3" },
        { "the first of two",           "{\"a\": {\"b\": 1,\n\"b\": 2},\n\"a\": 3}", {}, Error::Kind::duplicateKey, "line 2" },
        { "said only of otherwise good JSON: a fault after it comes first",
                                        "{\"a\": 1, \"a\": 2,}",    {}, Error::Kind::syntax, "line 1, column 17: Expected a property name in double-quotes" },
        { "text after it comes first",  "{\"a\": 1, \"a\": 2} x",   {}, Error::Kind::trailingText, "line 1" },
        { "a long number after it comes first", "{\"a\": 1, \"a\": [1234567890]}", { 16, 9 }, Error::Kind::numberTooLong, "line 1" },
    };

    for (const auto& c : cases)
    {
        // {} asks for the default limits, under which a hundred thousand opening brackets are
        // still refused as too deep.
        const auto result = strictjson::parse (c.text, c.limits);
        EXPECT_FALSE (result.ok()) << c.what;
        // A refusal must also leave the value null, not whatever was read before the fault.
        EXPECT_TRUE (result.value.isNull()) << c.what;
        // Compared as names so that a mismatch prints both kinds as words; the place is streamed
        // too, to tell the failing case apart.
        EXPECT_EQ (kindName (result.error.kind), std::string (kindName (c.kind))) << c.what << ": " << result.error.where();

        const auto namesItsOwnPlace = c.kind == Error::Kind::syntax || c.kind == Error::Kind::nulByte
                                   || c.kind == Error::Kind::notUtf8 || c.kind == Error::Kind::empty;
        // Columns count characters, not bytes. In the case with é as a key, the stray 2 is the
        // tenth byte but the ninth character, and column 9 is expected.
        EXPECT_EQ (namesItsOwnPlace ? result.error.where() : "line " + std::to_string (result.error.line), c.where) << c.what;
    }
}

// A duplicate key is reported decoded, with its object named by the key of the nearest enclosing
// member, looking through lists, or empty when there is none. The k inside two lists under "a"
// names "a"; a repeated key in an object that sits directly in a root list names "".
TEST (StrictJson, NamesAKeyGivenTwiceWithTheKeyOfItsObject)
{
    const struct
    {
        std::string text;
        const char* key;
        const char* object;
    } cases[] = {
        { "{\"model\": 1, \"model\": 2}",                            "model",      "" },
        { "{\"inputs\": {\"USB Input 1\": {}, \"USB Input 1\": {}}}", "USB Input 1", "inputs" },
        { "{\"list\": [1, {\"k\": 1, \"k\": 2}]}",                   "k",          "list" },
        { "{\"a\": [[{\"k\": 1, \"\\u006b\": 2}]]}",                 "k",          "a" },
        { "[{\"\xF0\x9F\x8E\xB9\": 1, \"\\uD83C\\uDFB9\": 2}]",      "\xF0\x9F\x8E\xB9", "" },
    };

    for (const auto& c : cases)
    {
        // No limits are passed, so the defaults apply.
        const auto result = strictjson::parse (c.text);
        // Checked first, since the key and object compared next are the ones this kind reports.
        ASSERT_EQ (result.error.kind, Error::Kind::duplicateKey) << c.text;
        EXPECT_EQ (result.error.key, c.key) << c.text;
        EXPECT_EQ (result.error.object, c.object) << c.text;
    }
}

// Each accessor of the wrong type answers with an empty or zero value rather than failing. asReal
// of an integer converts it (7 gives 7.0), while asInteger of a real gives 0, not 2 from cutting
// 2.5 short. find answers nullptr for a missing key and on anything that is not an object.
TEST (StrictJson, GivesEachValueAsItsTypeAndNothingAsAnother)
{
    const auto result = strictjson::parse (R"({"n": 7, "r": 2.5, "s": "x", "b": true, "a": [1], "o": {"k": null}})");
    ASSERT_TRUE (result.ok()) << result.error.where();
    const auto& root = result.value;

    // Only this lookup is checked against nullptr; the later ones dereference directly, relying on
    // the keys written in the text above.
    ASSERT_NE (root.find ("n"), nullptr);
    EXPECT_EQ (root.find ("n")->asInteger(), 7);
    EXPECT_EQ (root.find ("n")->asReal(), 7.0) << "an integer is a number too";
    EXPECT_EQ (root.find ("r")->asReal(), 2.5);
    EXPECT_EQ (root.find ("r")->asInteger(), 0);
    EXPECT_EQ (root.find ("s")->asString(), "x");
    EXPECT_TRUE (root.find ("b")->asBool());
    EXPECT_EQ (root.find ("a")->asArray().size(), 1u);
    // find chains through objects. The inner k holds null, so find returns a value that is null,
    // not a nullptr for a missing key.
    EXPECT_TRUE (root.find ("o")->find ("k")->isNull());

    EXPECT_EQ (root.find ("missing"), nullptr);
    EXPECT_EQ (root.find ("a")->find ("n"), nullptr) << "a list has no members";
    // A number read as a string, or a string read as a list or an object, gives an empty result. A
    // number read as a bool is false even though 7 is not zero.
    EXPECT_TRUE (root.find ("n")->asString().empty());
    EXPECT_TRUE (root.find ("s")->asArray().empty());
    EXPECT_TRUE (root.find ("s")->asObject().empty());
    EXPECT_FALSE (root.find ("n")->asBool());
}
