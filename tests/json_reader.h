// A strict JSON reader for the tests that check velto's --json output: it
// accepts exactly one RFC 8259 document (no trailing commas, no single quotes,
// no leading zeros, no raw control characters in strings) so that output a
// lenient consumer would forgive still fails here. \u escapes above 0x7F
// come back as '?': the outputs checked are ASCII.
#ifndef VELTOBUFFER_TESTS_JSON_READER_H
#define VELTOBUFFER_TESTS_JSON_READER_H

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace velto_test {

// Only the field that matches type carries data; the others keep their defaults. Members stay in
// document order, and repeated keys are all kept.
struct JsonValue {
    enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
    bool boolean = false;
    double number = 0.0;
    std::string text;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    // Scans from the front, so the first of two equal keys wins. An absent key records a non-fatal
    // test failure and returns a shared null value, which lets a chained lookup run to its end.
    // Has asks the same question without failing the test.
    const JsonValue& operator[](const std::string& key) const {
        static const JsonValue missing;
        for (const auto& member : members)
            if (member.first == key) return member.second;
        ADD_FAILURE() << "no key " << key;
        return missing;
    }
    bool Has(const std::string& key) const {
        for (const auto& member : members)
            if (member.first == key) return true;
        return false;
    }
};

// Recursive descent over one cursor, m_At, which moves past whatever has been accepted. When false
// comes back, the output may be partly filled. The cursor is not rewound, so a reader serves for
// one document.
class JsonReader {
public:
    explicit JsonReader(const std::string& text) : m_Text(text) {}

    // The document, or a failure when it is not exactly one JSON value.
    bool Parse(JsonValue& value) {
        if (!ParseValue(value)) return false;
        SkipSpace();
        // Only white space may follow the value, so "1 2" is refused with the cursor at the 2.
        return m_At == m_Text.size();
    }

private:
    void SkipSpace() {
        while (m_At < m_Text.size() && std::strchr(" \t\r\n", m_Text[m_At]) != nullptr) ++m_At;
    }
    // Moves the cursor only on a match, so ParseValue can try true, false and null in turn at the
    // same place.
    bool Literal(const char* word) {
        const size_t n = std::strlen(word);
        if (m_Text.compare(m_At, n, word) != 0) return false;
        m_At += n;
        return true;
    }
    bool ParseString(std::string& out) {
        if (m_At >= m_Text.size() || m_Text[m_At] != '"') return false;
        ++m_At;
        while (m_At < m_Text.size()) {
            const char c = m_Text[m_At++];
            if (c == '"') return true;
            // Where char is signed, bytes of 0x80 and above would be negative and count as control
            // characters without the cast.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_At >= m_Text.size()) return false;
            const char e = m_Text[m_At++];
            switch (e) {
                case '"':
                case '\\':
                case '/': out += e; break;
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'u': {
                    // substr would quietly return fewer than four characters near the end, so the
                    // length is checked first. A surrogate pair is two escapes and comes back as
                    // two question marks.
                    if (m_At + 4 > m_Text.size()) return false;
                    const unsigned code = static_cast<unsigned>(std::stoul(m_Text.substr(m_At, 4), nullptr, 16));
                    m_At += 4;
                    out += code < 0x80 ? static_cast<char>(code) : '?';
                    break;
                }
                default: return false;
            }
        }
        return false;
    }
    bool ParseNumber(double& out) {
        const size_t start = m_At;
        if (m_At < m_Text.size() && m_Text[m_At] == '-') ++m_At;
        if (m_At >= m_Text.size() || !std::isdigit(static_cast<unsigned char>(m_Text[m_At]))) return false;
        // 0 and 0.5 pass, while 01 and -01 are refused because a digit follows the first zero.
        const bool leadingZero = m_Text[m_At] == '0' && m_At + 1 < m_Text.size() &&
                                 std::isdigit(static_cast<unsigned char>(m_Text[m_At + 1]));
        if (leadingZero) return false;
        while (m_At < m_Text.size() && std::strchr("0123456789.eE+-", m_Text[m_At]) != nullptr) ++m_At;
        size_t used = 0;
        out = std::stod(m_Text.substr(start, m_At - start), &used);
        // stod stops at the first character it cannot use: for 1-2 it reads one of the three
        // gathered, and the mismatch refuses the number.
        return used == m_At - start;
    }
    bool ParseValue(JsonValue& value) {
        SkipSpace();
        if (m_At >= m_Text.size()) return false;
        const char c = m_Text[m_At];
        if (c == '{') {
            value.type = JsonValue::kObject;
            ++m_At;
            SkipSpace();
            // The empty object is settled before the loop, because inside it a key must come after
            // each comma; that is how a trailing comma fails.
            if (m_At < m_Text.size() && m_Text[m_At] == '}') return ++m_At, true;
            for (;;) {
                SkipSpace();
                std::pair<std::string, JsonValue> member;
                if (!ParseString(member.first)) return false;
                SkipSpace();
                if (m_At >= m_Text.size() || m_Text[m_At++] != ':') return false;
                if (!ParseValue(member.second)) return false;
                value.members.push_back(member);
                SkipSpace();
                if (m_At >= m_Text.size()) return false;
                const char next = m_Text[m_At++];
                if (next == '}') return true;
                if (next != ',') return false;
            }
        }
        if (c == '[') {
            value.type = JsonValue::kArray;
            ++m_At;
            SkipSpace();
            if (m_At < m_Text.size() && m_Text[m_At] == ']') return ++m_At, true;
            for (;;) {
                // A fresh value per round is needed because ParseValue adds to the vectors and
                // text it is given.
                JsonValue item;
                if (!ParseValue(item)) return false;
                value.items.push_back(item);
                SkipSpace();
                if (m_At >= m_Text.size()) return false;
                const char next = m_Text[m_At++];
                if (next == ']') return true;
                if (next != ',') return false;
            }
        }
        if (c == '"') {
            value.type = JsonValue::kString;
            return ParseString(value.text);
        }
        if (Literal("true")) return value.type = JsonValue::kBool, value.boolean = true, true;
        if (Literal("false")) return value.type = JsonValue::kBool, value.boolean = false, true;
        if (Literal("null")) return value.type = JsonValue::kNull, true;
        // Whatever matched none of the forms above is tried as a number, so a stray word fails
        // there for lack of a digit.
        value.type = JsonValue::kNumber;
        return ParseNumber(value.number);
    }

    const std::string m_Text;
    size_t m_At = 0;
};

inline JsonValue ParseJson(const std::string& text) {
    JsonValue value;
    JsonReader reader(text);
    // The expectation is non-fatal, so after a refused document the caller still gets whatever was
    // filled in before the error.
    EXPECT_TRUE(reader.Parse(value)) << "not one strict JSON document:\n" << text;
    return value;
}

}  // namespace velto_test

#endif  // VELTOBUFFER_TESTS_JSON_READER_H
