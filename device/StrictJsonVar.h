#pragma once

#include "StrictJson.h"

#include <juce_core/juce_core.h>

/** What the strict JSON reader read, as JUCE holds it: for the readers above the protocol, which work in JUCE's terms. */
namespace strictjson
{
    /** A UTF-8 text the reader gave (a string, a key, a message). */
    inline juce::String toText (const std::string& utf8)
    {
        return juce::String::fromUTF8 (utf8.data(), (int) utf8.size());
    }

    /** A value as JUCE's variant holds it, so that it prints as JUCE's own reader and writer would have it. */
    inline juce::var toVar (const Value& value)
    {
        if (value.isBool())
            return value.asBool();

        if (value.isInteger())
        {
            const auto n = value.asInteger();
            return n > -0x80000000LL && n < 0x80000000LL ? juce::var ((int) n) : juce::var ((juce::int64) n);
        }

        if (value.isReal())
            return value.asReal();

        if (value.isString())
            return toText (value.asString());

        if (value.isArray())
        {
            juce::Array<juce::var> items;

            for (const auto& item : value.asArray())
                items.add (toVar (item));

            return items;
        }

        if (value.isObject())
        {
            auto* object = new juce::DynamicObject();

            for (const auto& member : value.asObject())
                object->setProperty (toText (member.key), toVar (member.value));

            return object;
        }

        return {};
    }
}
