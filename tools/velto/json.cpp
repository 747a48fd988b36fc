/*
 * Appends JSON text to m_Out as the calls arrive, with no tree kept. m_Stack holds one Level per
 * open object or array, and its counts and flags decide commas, line breaks and closing
 * indentation. Each value passes through BeforeValue, which places the separator unless Key has
 * just done so and set m_AfterKey. Key and the End methods need an open level, since they read the
 * top of the stack.
 */
#include "json.h"

#include <cmath>
#include <cstdio>

namespace velto {

// Closers pop before calling this, so their bracket lines up with the line that opened it.
void Json::Indent() {
    m_Out += '\n';
    m_Out.append(2 * m_Stack.size(), ' ');
}

void Json::BeforeValue(bool container) {
    if (m_AfterKey) {
        // The value stays on its key's line, and Key has counted the member already.
        m_AfterKey = false;
        return;
    }
    if (m_Stack.empty()) return;
    Level& level = m_Stack.back();
    // Scalars in an array share a line; objects and arrays in it get their own.
    if (container) level.hasContainers = true;
    // Scalars read "1, 2"; before a container the comma stands bare, as a new line follows.
    if (level.count++ > 0) m_Out += container ? "," : ", ";
    if (container) Indent();
}

Json& Json::BeginObject() {
    BeforeValue(true);
    m_Out += '{';
    m_Stack.push_back({true, 0, false});
    return *this;
}

Json& Json::EndObject() {
    // Read before the pop, which discards the level; an empty object stays {}.
    const bool empty = m_Stack.back().count == 0;
    m_Stack.pop_back();
    if (!empty) Indent();
    m_Out += '}';
    return *this;
}

Json& Json::BeginArray() {
    BeforeValue(true);
    m_Out += '[';
    m_Stack.push_back({false, 0, false});
    return *this;
}

Json& Json::EndArray() {
    const bool multiline = m_Stack.back().hasContainers;
    m_Stack.pop_back();
    if (multiline) Indent();
    m_Out += ']';
    return *this;
}

Json& Json::Key(const std::string& key) {
    Level& level = m_Stack.back();
    if (level.count++ > 0) m_Out += ',';
    Indent();
    m_Out += '"' + Escape(key) + "\": ";
    m_AfterKey = true;
    return *this;
}

Json& Json::String(const std::string& value) {
    BeforeValue(false);
    m_Out += '"' + Escape(value) + '"';
    return *this;
}

Json& Json::Number(double value) {
    BeforeValue(false);
    // JSON has no spelling for infinity or NaN.
    if (!std::isfinite(value)) {
        m_Out += "null";
        return *this;
    }
    char text[40];
    // 12 significant digits: plenty for positions and scores, and short.
    std::snprintf(text, sizeof text, "%.12g", value);
    m_Out += text;
    return *this;
}

Json& Json::Integer(long long value) {
    BeforeValue(false);
    m_Out += std::to_string(value);
    return *this;
}

Json& Json::Integers(std::initializer_list<long long> values) {
    BeginArray();
    for (long long value : values) Integer(value);
    return EndArray();
}

Json& Json::Bool(bool value) {
    BeforeValue(false);
    m_Out += value ? "true" : "false";
    return *this;
}

Json& Json::Null() {
    BeforeValue(false);
    m_Out += "null";
    return *this;
}

std::string Json::Escape(const std::string& text) {
    static const char* const kReplacement = "\xEF\xBF\xBD";
    std::string out;
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // A well-formed UTF-8 sequence passes whole; anything else is replaced.
            int length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
            // F5 to FF also pass the c >= 0xE0 test above, and no sequence starts with them.
            if (c >= 0xF5) length = 0;
            // A sequence cut off by the end of the text is invalid, and this test keeps text[i +
            // k] inside it.
            bool valid = length > 0 && i + length <= n;
            for (int k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
            if (valid && length == 3) {
                const unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
                // E0 followed by less than A0 is an overlong form; ED followed by A0 or more is a
                // UTF-16 surrogate.
                if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) valid = false;
            }
            if (valid && length == 4) {
                const unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
                // F0 followed by less than 90 is overlong again; F4 followed by 90 or more lies
                // beyond U+10FFFF.
                if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) valid = false;
            }
            if (valid) {
                out.append(text, i, static_cast<size_t>(length));
                i += static_cast<size_t>(length);
            } else {
                out += kReplacement;
                // Only one byte is given up, so a good character after a bad lead byte survives:
                // C3 41 becomes U+FFFD and A.
                ++i;
            }
        }
    }
    return out;
}

}  // namespace velto
