// A small JSON writer for the --json output of every command.
#ifndef VELTO_TOOL_JSON_H
#define VELTO_TOOL_JSON_H

#include <initializer_list>
#include <string>
#include <vector>

namespace velto {

// Builds one JSON document. Objects are written one member per line with
// two-space indentation; arrays of numbers and strings on one line, arrays
// of objects one element per line. Strings are escaped
// (control characters as \u00XX; bytes that are not valid UTF-8 become
// U+FFFD so the document stays valid); numbers that are not finite are null.
// The caller pairs every Begin with its End and gives every object member a
// Key first.
class Json {
public:
    Json& BeginObject();
    Json& EndObject();
    Json& BeginArray();
    Json& EndArray();
    Json& Key(const std::string& key);
    Json& String(const std::string& value);
    Json& Number(double value);
    Json& Integer(long long value);
    Json& Bool(bool value);
    Json& Null();

    // Key followed by the value, for the common case.
    Json& Field(const std::string& key, const std::string& value) { return Key(key).String(value); }
    Json& Field(const std::string& key, const char* value) { return Key(key).String(value); }
    Json& Field(const std::string& key, double value) { return Key(key).Number(value); }
    Json& Field(const std::string& key, int value) { return Key(key).Integer(value); }
    Json& Field(const std::string& key, long long value) { return Key(key).Integer(value); }
    Json& Field(const std::string& key, unsigned long long value) {
        return Key(key).Integer(static_cast<long long>(value));
    }
    // A one-line array of whole numbers, such as a rectangle's edges.
    Json& Integers(std::initializer_list<long long> values);
    Json& Field(const std::string& key, bool value) { return Key(key).Bool(value); }

    // The document with a final newline.
    std::string Text() const { return m_Out + "\n"; }

    static std::string Escape(const std::string& text);

private:
    struct Level {
        bool isObject;
        int count;
        bool hasContainers;  // an array holding objects or arrays
    };
    void BeforeValue(bool container);
    void Indent();

    std::string m_Out;
    std::vector<Level> m_Stack;
    bool m_AfterKey = false;
};

}  // namespace velto

#endif  // VELTO_TOOL_JSON_H
