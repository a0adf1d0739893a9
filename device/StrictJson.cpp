/*
 * Parses JSON text strictly into Value trees whose typed accessors answer a mismatched type with a
 * neutral default. parse builds a Reader, which first refuses the whole text if it holds a NUL
 * byte or ill-formed UTF-8. It then reads by recursive descent from a root that must be an object
 * or an array, and refuses any text after it. Errors are thrown as Refusal from wherever they are
 * found, located by line and sometimes column, and parse turns them into Result.error with a null
 * value. A repeated key is only noted while reading and is reported after the rest of the text
 * proves well formed, so a syntax error anywhere takes precedence over it.
 */
#include "StrictJson.h"
#include "Utf8.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_set>
#include <utility>

namespace strictjson
{
    //==============================================================================
    Value::Value (bool b) : data (b) {}
    Value::Value (std::int64_t integer) : data (integer) {}
    Value::Value (double real) : data (real) {}
    Value::Value (std::string text) : data (std::move (text)) {}
    Value::Value (Array items) : data (std::move (items)) {}
    Value::Value (Object members) : data (std::move (members)) {}

    bool Value::isNull() const noexcept     { return std::holds_alternative<std::monostate> (data); }
    bool Value::isBool() const noexcept     { return std::holds_alternative<bool> (data); }
    bool Value::isInteger() const noexcept  { return std::holds_alternative<std::int64_t> (data); }
    bool Value::isReal() const noexcept     { return std::holds_alternative<double> (data); }
    bool Value::isString() const noexcept   { return std::holds_alternative<std::string> (data); }
    bool Value::isArray() const noexcept    { return std::holds_alternative<Array> (data); }
    bool Value::isObject() const noexcept   { return std::holds_alternative<Object> (data); }

    // Each accessor answers a mismatched type with a default instead of failing: false, 0, 0.0 or
    // an empty static.
    bool Value::asBool() const noexcept
    {
        const auto* b = std::get_if<bool> (&data);
        return b != nullptr && *b;
    }

    std::int64_t Value::asInteger() const noexcept
    {
        const auto* n = std::get_if<std::int64_t> (&data);
        return n != nullptr ? *n : 0;
    }

    double Value::asReal() const noexcept
    {
        // An integer is widened to double, so a number written without a fraction or exponent
        // still reads as real; integers above 2^53 may lose precision.
        if (const auto* n = std::get_if<std::int64_t> (&data))
            return (double) *n;

        const auto* d = std::get_if<double> (&data);
        return d != nullptr ? *d : 0.0;
    }

    const std::string& Value::asString() const noexcept
    {
        // A function-local static gives a lasting reference to return when the type does not
        // match.
        static const std::string none;
        const auto* s = std::get_if<std::string> (&data);
        return s != nullptr ? *s : none;
    }

    const Value::Array& Value::asArray() const noexcept
    {
        static const Array none;
        const auto* a = std::get_if<Array> (&data);
        return a != nullptr ? *a : none;
    }

    const Value::Object& Value::asObject() const noexcept
    {
        static const Object none;
        const auto* o = std::get_if<Object> (&data);
        return o != nullptr ? *o : none;
    }

    // Linear search in member order that returns the first match; on a non-object, asObject yields
    // the empty list and so the result is nullptr.
    const Value* Value::find (std::string_view key) const noexcept
    {
        for (const auto& member : asObject())
            if (member.key == key)
                return &member.value;

        return nullptr;
    }

    std::string Error::where() const
    {
        return "line " + std::to_string (line) + (column > 0 ? ", column " + std::to_string (column) : std::string()) + ": " + what;
    }

    //==============================================================================
    namespace
    {
        // The Reader clamps Limits.maxDepth to 1..256, so the recursion stays bounded whatever the
        // caller asks for.
        constexpr int depthCeiling = 256;   // the reader recurses once a level

        bool isDigit (char c) noexcept      { return c >= '0' && c <= '9'; }
        bool isSpace (char c) noexcept      { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

        int hexValue (char c) noexcept
        {
            if (c >= '0' && c <= '9')  return c - '0';
            if (c >= 'a' && c <= 'f')  return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')  return c - 'A' + 10;
            return -1;
        }

        // Encodes a code point as one to four UTF-8 bytes; e.g. U+00E9 gives 0xC0 | 3 = 0xC3, then
        // 0x80 | 0x29 = 0xA9. string() only passes values up to U+10FFFF and never a lone
        // surrogate.
        void appendUtf8 (std::string& out, std::uint32_t c)
        {
            if (c < 0x80)
            {
                out += (char) c;
            }
            else if (c < 0x800)
            {
                out += (char) (0xC0 | (c >> 6));
                out += (char) (0x80 | (c & 0x3F));
            }
            else if (c < 0x10000)
            {
                out += (char) (0xE0 | (c >> 12));
                out += (char) (0x80 | ((c >> 6) & 0x3F));
                out += (char) (0x80 | (c & 0x3F));
            }
            else
            {
                out += (char) (0xF0 | (c >> 18));
                out += (char) (0x80 | ((c >> 12) & 0x3F));
                out += (char) (0x80 | ((c >> 6) & 0x3F));
                out += (char) (0x80 | (c & 0x3F));
            }
        }

        /** Thrown from deep in the reader to its entry. */
        struct Refusal
        {
            // Carries a fully located Error up through any depth of recursion to parse, which
            // catches it.
            Error error;
        };

        class Reader
        {
        public:
            // A negative maxDigits becomes 0, which digits() treats as no limit.
            Reader (std::string_view text, const Limits& l)
                : begin (text.data()), end (text.data() + text.size()), p (begin),
                  maxDepth (std::clamp (l.maxDepth, 1, depthCeiling)), maxDigits (std::max (l.maxDigits, 0))
            {
            }

            Value read()
            {
                // The NUL and UTF-8 checks cover the whole text before any parsing, so they are
                // reported ahead of any syntax error, with no column.
                if (const auto* nul = std::find (begin, end, '\0'); nul != end)
                    refuse (Error::Kind::nulByte, nul, false, "a NUL byte");

                const auto* bytes = reinterpret_cast<const std::uint8_t*> (begin);

                if (const auto bad = utf8::firstIllFormed (bytes, (std::size_t) (end - begin)); bad != (std::size_t) (end - begin))
                    refuse (Error::Kind::notUtf8, begin + bad, false, "bytes that are not well-formed UTF-8");

                skipSpace();

                if (p == end)
                    refuse (Error::Kind::empty, p, false, "no JSON value, only white space");

                Value root;

                // Only an object or an array is taken as the root; a bare scalar such as 42 fails
                // here. The root starts at depth 1.
                if (*p == '{')
                    root = object (1, {});
                else if (*p == '[')
                    root = array (1, {});
                else
                    syntax (p, "Expected '{' or '['");

                skipSpace();

                // Anything but white space after the root is refused; e.g. "{} {}" fails at the
                // second brace, with a column.
                if (p != end)
                    refuse (Error::Kind::trailingText, p, true, "more text after the end of the JSON value");

                // Thrown only now, after the whole text has parsed, so a syntax error later in the
                // text is what gets reported instead.
                if (duplicate.kind != Error::Kind::none)
                    throw Refusal { duplicate };

                return root;
            }

        private:
            const char* const begin;
            const char* const end;
            const char* p;
            const int maxDepth, maxDigits;
            // The first duplicate key found; kind none means there is no duplicate so far.
            Error duplicate;

            /** An error at a place: its line counts the line breaks before it, its column the characters since the last. */
            Error located (Error::Kind kind, const char* at, bool withColumn, std::string what) const
            {
                Error error;
                error.kind = kind;
                error.line = 1;
                int column = 1;

                // Columns count UTF-8 lead bytes and skip continuation bytes (10xxxxxx), so a
                // multi-byte character moves the column by one; e.g. an error right after a line's
                // leading "é" is at column 2.
                for (const auto* q = begin; q < at && q < end; ++q)
                {
                    if (*q == '\n')
                    {
                        ++error.line;
                        column = 1;
                    }
                    else if (((std::uint8_t) *q & 0xC0) != 0x80)
                    {
                        ++column;
                    }
                }

                error.column = withColumn ? column : 0;
                error.what = std::move (what);
                return error;
            }

            [[noreturn]] void refuse (Error::Kind kind, const char* at, bool withColumn, std::string what) const
            {
                throw Refusal { located (kind, at, withColumn, std::move (what)) };
            }

            /**
                Not JSON at this place. Text in single quotes and the white space JSON has not, which JUCE's reader
                took, are named as that wherever they stand.
            */
            [[noreturn]] void syntax (const char* at, std::string what) const
            {
                // A single quote is reported at the character after it, with no column. Form feed
                // and vertical tab get their own message because isSpace does not accept them.
                if (at < end && *at == '\'')
                    refuse (Error::Kind::syntax, at + 1, false, "text in single quotes, where JSON takes double quotes");

                if (at < end && (*at == '\f' || *at == '\v'))
                    refuse (Error::Kind::syntax, at, true, "a form feed or vertical tab, where JSON takes only spaces, tabs and line breaks");

                refuse (Error::Kind::syntax, at, true, std::move (what));
            }

            /** A fault inside a string, named by the line it is found on once the characters that show it are read. */
            [[noreturn]] void stringFault (const char* after, std::string what) const
            {
                // Reported by line only, with no column, at the point just past the characters
                // that show the fault.
                refuse (Error::Kind::syntax, after, false, std::move (what));
            }

            void skipSpace() noexcept
            {
                // Only space, tab, line feed and carriage return count as white space.
                while (p < end && isSpace (*p))
                    ++p;
            }

            void open (int depth) const
            {
                // Example: with maxDepth 1, "[[1]]" opens the outer array at depth 1 and is
                // refused at the inner one, at depth 2.
                if (depth > maxDepth)
                    refuse (Error::Kind::tooDeep, p, true, "nested deeper than " + std::to_string (maxDepth) + " levels");
            }

            // name is the key of the enclosing member, passed down so that a duplicate inside can
            // name the object it sits in.
            Value any (int depth, const std::string& name)
            {
                skipSpace();
                const auto* start = p;

                if (p < end)
                {
                    switch (*p)
                    {
                        case '{':   return object (depth + 1, name);
                        case '[':   return array (depth + 1, name);
                        case '"':   ++p; return Value (string());
                        // word only checks the letters; text right after them, as in "truex", is
                        // caught by the caller's check for ',' or a closing bracket.
                        case 't':   if (word ("true"))  return Value (true);   break;
                        case 'f':   if (word ("false")) return Value (false);  break;
                        case 'n':   if (word ("null"))  return {};             break;
                        default:    if (*p == '-' || isDigit (*p)) return number();   break;
                    }
                }

                // Reached for an unknown first character, a missing value or a misspelt literal;
                // start is the value's first character after white space.
                syntax (start, "Syntax error");
            }

            bool word (std::string_view w) noexcept
            {
                // Compares only when enough bytes remain, so a literal cut short at the end
                // returns false instead of reading past end.
                if ((std::size_t) (end - p) < w.size() || std::string_view (p, w.size()) != w)
                    return false;

                p += w.size();
                return true;
            }

            Value object (int depth, const std::string& name)
            {
                open (depth);
                ++p;
                // An object left open at the end of the text is reported here, just after its
                // opening brace.
                const auto* declaration = p;
                Value::Object members;
                std::unordered_set<std::string> keys;

                for (;;)
                {
                    skipSpace();
                    const auto* at = p;

                    if (p == end)
                        syntax (declaration, "Unexpected EOF in object declaration");

                    // An empty object closes at once; after a comma a name must follow.
                    if (*p == '}' && members.empty())
                    {
                        ++p;
                        break;
                    }

                    // Example: in {"a":1,} the loop arrives here after the comma with '}' and
                    // members not empty, so the trailing comma is refused as a missing property
                    // name.
                    if (*p != '"')
                        syntax (at, "Expected a property name in double-quotes");

                    ++p;
                    const auto* nameStart = p;
                    auto key = string();

                    // An empty key, two quotes with nothing between them, is refused.
                    if (key.empty())
                        syntax (nameStart, "Invalid property name");

                    skipSpace();

                    if (p == end || *p != ':')
                        syntax (p, "Expected ':'");

                    ++p;

                    // Only the first duplicate is recorded, located at its opening quote; parsing
                    // goes on, and read() throws the duplicate at the end.
                    if (! keys.insert (key).second && duplicate.kind == Error::Kind::none)
                    {
                        duplicate = located (Error::Kind::duplicateKey, at, false, "a key given twice: " + key);
                        duplicate.key = key;
                        duplicate.object = name;
                    }

                    // The member's key is passed as name, so a duplicate inside its value names
                    // this key as its object.
                    auto value = any (depth, key);
                    members.push_back ({ std::move (key), std::move (value) });
                    skipSpace();

                    if (p < end && *p == ',')
                    {
                        ++p;
                        continue;
                    }

                    if (p < end && *p == '}')
                    {
                        ++p;
                        break;
                    }

                    syntax (p, "Expected ',' or '}'");
                }

                return Value (std::move (members));
            }

            Value array (int depth, const std::string& name)
            {
                open (depth);
                ++p;
                const auto* declaration = p;
                Value::Array items;
                skipSpace();

                // "[]" returns at once; after a comma a value must follow, so "[1,]" fails in
                // any() at the ']'.
                if (p < end && *p == ']')
                {
                    ++p;
                    return Value (std::move (items));
                }

                for (;;)
                {
                    skipSpace();

                    if (p == end)
                        syntax (declaration, "Unexpected EOF in array declaration");

                    // Items keep the array's own name, so a duplicate key in an object inside
                    // names the member that holds the array.
                    items.push_back (any (depth, name));
                    skipSpace();

                    if (p < end && *p == ',')
                    {
                        ++p;
                        continue;
                    }

                    if (p < end && *p == ']')
                    {
                        ++p;
                        break;
                    }

                    syntax (p, "Expected ',' or ']'");
                }

                return Value (std::move (items));
            }

            /** A run of digits, at most maxDigits long; returns where it started. */
            const char* digits()
            {
                const auto* start = p;

                while (p < end && isDigit (*p))
                {
                    ++p;

                    // Checked during the scan, so an overlong run is refused at its first extra
                    // digit; e.g. maxDigits 3 refuses "1234" when the fourth digit is passed.
                    if (maxDigits > 0 && p - start > maxDigits)
                        refuse (Error::Kind::numberTooLong, start, true, "a number with more than " + std::to_string (maxDigits) + " digits in a row");
                }

                // An empty run, as in "-", "1." or "1e", is a syntax error.
                if (p == start)
                    syntax (p, "Syntax error in number");

                return start;
            }

            Value number()
            {
                const auto* start = p;
                const auto negative = *p == '-';

                if (negative)
                    ++p;

                const auto* whole = digits();

                // Leading zeros are refused: "0" alone is taken, but "012" fails at the '1'.
                if (*whole == '0' && p - whole > 1)
                    syntax (whole + 1, "Syntax error in number");

                auto integral = true;

                if (p < end && *p == '.')
                {
                    integral = false;
                    ++p;
                    digits();
                }

                if (p < end && (*p == 'e' || *p == 'E'))
                {
                    integral = false;
                    ++p;

                    if (p < end && (*p == '+' || *p == '-'))
                        ++p;

                    digits();
                }

                // A fraction or exponent makes the number a double, parsed by from_chars over
                // exactly the scanned span; a value too large for double, such as 1e999, is
                // refused as out of range.
                if (! integral)
                {
                    double real = 0;

                    if (std::from_chars (start, p, real).ec != std::errc())
                        refuse (Error::Kind::numberOutOfRange, start, true, "a number out of range");

                    return Value (real);
                }

                // An integer must end at white space, a comma, a closing bracket or the end of the
                // text; the real branch leaves that check to the caller.
                if (p < end && ! isSpace (*p) && *p != ',' && *p != '}' && *p != ']')
                    syntax (p, "Syntax error in number");

                // The magnitude, up to 2^63 for a negative number and 2^63 - 1 for any other.
                const auto limit = (std::uint64_t) std::numeric_limits<std::int64_t>::max() + (negative ? 1u : 0u);
                std::uint64_t magnitude = 0;

                // Each step refuses when magnitude * 10 + digit would pass limit. Example: after
                // 922337203685477580, digit 7 gives (limit - 7) / 10 = 922337203685477580, which
                // is not exceeded, so the result is accepted; digit 8 gives ...579 and is refused.
                for (const auto* d = whole; d < p; ++d)
                {
                    const auto digit = (std::uint64_t) (*d - '0');

                    if (magnitude > (limit - digit) / 10)
                        refuse (Error::Kind::numberOutOfRange, start, true, "a number out of range");

                    magnitude = magnitude * 10 + digit;
                }

                // The negation is done in unsigned arithmetic, where it cannot overflow, and is
                // then converted to int64.
                return Value (negative ? (std::int64_t) (0 - magnitude) : (std::int64_t) magnitude);
            }

            /** Four hexadecimal digits, each read before it is judged. */
            bool fourHexDigits (std::uint32_t& value)
            {
                // Each character is consumed before it is judged, so on failure p is already past
                // the bad digit, where stringFault reports it.
                value = 0;

                for (int i = 0; i < 4; ++i)
                {
                    if (p == end)
                        return false;

                    const auto digit = hexValue (*p++);

                    if (digit < 0)
                        return false;

                    value = (value << 4) | (std::uint32_t) digit;
                }

                return true;
            }

            /** The rest of a string whose opening quote has been read, decoded to UTF-8. */
            std::string string()
            {
                std::string out;

                for (;;)
                {
                    if (p == end)
                        syntax (end, "Unexpected EOF in string constant");

                    const auto c = (std::uint8_t) *p++;

                    if (c == '"')
                        return out;

                    // Control characters below 0x20 must be escaped; the fault is located at the
                    // character itself.
                    if (c < 0x20)
                        stringFault (p - 1, "a control character in a string, where JSON takes an escape");

                    // Other bytes, including multi-byte UTF-8 already checked by read(), are
                    // copied as they stand.
                    if (c != '\\')
                    {
                        out += (char) c;
                        continue;
                    }

                    if (p == end)
                        syntax (end, "Unexpected EOF in string constant");

                    const auto* escape = p++;

                    switch (*escape)
                    {
                        case '"': case '\\': case '/':  out += *escape; break;
                        case 'b':  out += '\b'; break;
                        case 'f':  out += '\f'; break;
                        case 'n':  out += '\n'; break;
                        case 'r':  out += '\r'; break;
                        case 't':  out += '\t'; break;

                        case 'u':
                        {
                            std::uint32_t u = 0;

                            if (! fourHexDigits (u))
                                stringFault (p, "\\u must be followed by four hexadecimal digits");

                            // A character past U+FFFF is written as a pair of escapes.
                            if (u >= 0xD800 && u <= 0xDBFF)
                            {
                                std::uint32_t low = 0;

                                if (! (p < end && *p++ == '\\' && p < end && *p++ == 'u' && fourHexDigits (low) && low >= 0xDC00 && low <= 0xDFFF))
                                    stringFault (p, "a \\u escape gives half of a character");

                                u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                            }
                            else if (u >= 0xDC00 && u <= 0xDFFF)
                            {
                                // A low half with no high half before it is refused in the same
                                // way.
                                stringFault (p, "a \\u escape gives half of a character");
                            }

                            // A text ends at U+0000 for JUCE, which says so.
                            if (u == 0)
                                syntax (p, "Unexpected EOF in string constant");

                            appendUtf8 (out, u);
                            break;
                        }

                        default:
                        {
                            // The whole character, however many bytes it takes (the text is well-formed UTF-8).
                            const auto lead = (std::uint8_t) *escape;
                            // The length comes from the lead byte: below 0xC0 one byte, below 0xE0
                            // two, below 0xF0 three, else four. It is clamped to the bytes left,
                            // so the message never reads past end.
                            const auto length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
                            p = escape + std::min<std::ptrdiff_t> (length, end - escape);
                            stringFault (p, "\\" + std::string (escape, p) + " is no escape JSON knows");
                        }
                    }
                }
            }
        };
    }

    Result parse (std::string_view text, const Limits& limits)
    {
        Result result;

        try
        {
            result.value = Reader (text, limits).read();
        }
        catch (const Refusal& refusal)
        {
            // On a refusal the result carries the located error and a null value.
            result.error = refusal.error;
            result.value = {};
        }

        return result;
    }
}
