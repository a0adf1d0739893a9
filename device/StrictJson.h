#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

/**
    The one JSON reader of the tool: settings files, upgrade records and the firmware catalogue all pass it. Strict
    where JUCE's reader is lenient: the text must be well-formed UTF-8 with no NUL byte, strings only in double
    quotes with the escapes JSON has (a character past U+FFFF as a pair of them), numbers as JSON writes them and
    within range, no comma before a closing bracket, nothing but white space after the root, no key given twice in an
    object. Nesting is bounded, so no text can exhaust the stack. Plain functions on bytes, no JUCE.

    A fault JUCE's reader refused too is named in its words, at the line and column it named ("Expected ':'"), so the
    messages users see stayed the same when this reader replaced it. Beyond JSON it refuses an empty key and
    U+0000 in a string, which no text of the tool holds and JUCE's strings and objects cannot.
*/
namespace strictjson
{
    struct Member;

    /** A value read: null, true or false, a number, a string, an array or an object. */
    class Value
    {
    public:
        using Array = std::vector<Value>;
        using Object = std::vector<Member>;     // in the order the text gives them, each key once

        Value() = default;
        explicit Value (bool b);
        explicit Value (std::int64_t integer);
        explicit Value (double real);
        explicit Value (std::string text);
        explicit Value (Array items);
        explicit Value (Object members);

        bool isNull() const noexcept;
        bool isBool() const noexcept;
        bool isInteger() const noexcept;    // a number written without a fraction or an exponent
        bool isReal() const noexcept;       // any other number
        bool isString() const noexcept;
        bool isArray() const noexcept;
        bool isObject() const noexcept;

        /** The value as that type; false, 0, empty for a value of another type (asReal also gives an integer's value). */
        bool asBool() const noexcept;
        std::int64_t asInteger() const noexcept;
        double asReal() const noexcept;
        const std::string& asString() const noexcept;      // UTF-8
        const Array& asArray() const noexcept;
        const Object& asObject() const noexcept;

        /** An object's member by its key; nullptr when it has none, or is no object. */
        const Value* find (std::string_view key) const noexcept;

    private:
        std::variant<std::monostate, bool, std::int64_t, double, std::string, Array, Object> data;
    };

    struct Member
    {
        std::string key;
        Value value;
    };

    struct Error
    {
        enum class Kind
        {
            none,
            empty,              // nothing but white space
            nulByte,            // a NUL byte
            notUtf8,            // bytes that are not well-formed UTF-8 (overlong, a surrogate, cut short, ...)
            syntax,             // not JSON: `what` says what is wrong there
            tooDeep,            // arrays and objects nested deeper than the limit
            numberTooLong,      // a number with a run of digits longer than the limit
            numberOutOfRange,   // an integer beyond 64 bits, or a number beyond a double's range
            trailingText,       // more than white space after the root
            duplicateKey        // an object gives a key twice; said only of text that is JSON otherwise
        };

        Kind kind = Kind::none;
        int line = 0;           // from 1
        int column = 0;         // in characters from 1; 0 where only the line is named
        std::string what;       // what is wrong, in words ("Expected ':'", "\\i is no escape JSON knows")
        std::string key;        // duplicateKey: the key given twice
        std::string object;     // duplicateKey: the key whose value the object is (of an array: the array's); empty for the root

        /** "line 3, column 7: Expected ':'", or "line 3: \\i is no escape JSON knows" where no column is named. */
        std::string where() const;
    };

    struct Limits
    {
        int maxDepth = 64;      // arrays and objects in one another; never more than 256, whatever is asked
        int maxDigits = 0;      // the longest run of digits in a number; 0: only the range bounds them
    };

    struct Result
    {
        Value value;            // the root, an object or an array; null when the text was refused
        Error error;

        bool ok() const noexcept    { return error.kind == Error::Kind::none; }
    };

    /**
        Reads a text whose root is an object or an array. The first fault found in reading order is the error, but a
        key given twice, which leaves the text readable, is said only when nothing else is wrong with it; a NUL byte
        anywhere comes before ill-formed UTF-8 anywhere, and both before anything else.
    */
    Result parse (std::string_view text, const Limits& limits = {});
}
