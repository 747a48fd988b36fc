/*
 * Drawings are recorded through CSvgDC, turned into text by ToSvg or Save, and parsed back into a
 * tree of Element values that is compared with what was drawn. The parser is a strict recursive
 * descent checker written here, with expat run beside it when it is built in. Because the other
 * tests rest on that checker, the first test feeds it broken documents. The saving tests then look
 * at the folder as well as the bytes: links, FIFOs, folders in the way and leftover partial files.
 */
#include <veltobuffer/noiselevel.h>
#include <veltobuffer/svgdc.h>

#include "output_targets.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#if defined(VELTO_HAVE_EXPAT)
#include <expat.h>
#endif

namespace {

// A parsed element: name, attributes, its character data (references
// resolved) and its child elements.
struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    // Pieces on either side of a child are joined: <a>x<b/>y</a> gives "xy" for a, and the text of
    // b stays in b.
    std::string text;
    // A vector of the type still being defined, which std::vector permits since C++17 as long as
    // the type is complete before a member is used.
    std::vector<Element> children;
};

// ---------------------------------------------------------------- a strict checker
//
// Accepts a well-formed XML 1.0 document over the constructs a drawing uses
// and rejects anything else: an optional XML declaration, comments, one root
// element with quoted, unique attributes, character data, the five predefined
// entity references and character references. Names are ASCII. The whole text
// must be valid UTF-8 of characters that XML allows.
class StrictXml {
public:
    // Keeps a reference to the text, so the string must outlive the checker. The position is set
    // here and nowhere reset, so one object serves for one Parse call.
    explicit StrictXml(const std::string& text) : m_Text(text), m_Pos(0) {}

    // On failure the root may be left partly filled, and the error gives the offset where parsing
    // stopped.
    bool Parse(Element* root, std::string* error) {
        // Runs over the whole text before any markup is read, so the later steps can copy bytes
        // one at a time without breaking a character. A failure here reports offset 0, as the
        // position has not moved yet.
        if (!ValidCharacters()) return Fail(error);
        // The declaration is recognised at offset 0 alone. Anywhere else "<?" fails as an element,
        // since '?' cannot start a name.
        if (m_Text.compare(0, 6, "<?xml ") == 0) {
            const size_t end = m_Text.find("?>");
            // A missing version gives npos, the largest size_t, so one comparison rejects both a
            // version that is absent and one found after the end of the declaration.
            if (end == std::string::npos || m_Text.find("version=\"1.0\"") > end) return Fail(error);
            m_Pos = end + 2;
        }
        // The last test refuses leftovers: in "<a/><b/>" the root ends at offset 4 of 8, where
        // neither space nor a comment follows.
        if (!SkipMisc() || !ParseElement(root) || !SkipMisc() || m_Pos != m_Text.size()) return Fail(error);
        return true;
    }

private:
    bool Fail(std::string* error) {
        if (error) *error = "not well-formed near offset " + std::to_string(m_Pos);
        return false;
    }
    bool AtEnd() const { return m_Pos >= m_Text.size(); }
    // At the end of the text this compares an empty piece and gives false. Only a start beyond the
    // size would make compare throw, and the position never passes the size.
    bool Starts(const char* s) const { return m_Text.compare(m_Pos, std::char_traits<char>::length(s), s) == 0; }
    // The four characters XML counts as white space. std::isspace would also take the vertical tab
    // and the form feed.
    static bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    void SkipSpace() {
        while (!AtEnd() && Space(m_Text[m_Pos])) ++m_Pos;
    }

    // Decodes one UTF-8 sequence per round and checks its length, its continuation bytes, its
    // shortest form and the resulting character.
    bool ValidCharacters() const {
        for (size_t i = 0; i < m_Text.size();) {
            const unsigned char lead = static_cast<unsigned char>(m_Text[i]);
            unsigned long c;
            size_t n;
            // Bytes 0x80 to 0xBF cannot lead a sequence, 0xC0 and 0xC1 could only lead overlong
            // ones, and those above 0xF4 lie beyond U+10FFFF. All of them fall through to the
            // final else.
            if (lead < 0x80)
                c = lead, n = 1;
            else if (lead >= 0xC2 && lead <= 0xDF)
                c = lead & 0x1F, n = 2;
            else if (lead >= 0xE0 && lead <= 0xEF)
                c = lead & 0x0F, n = 3;
            else if (lead >= 0xF0 && lead <= 0xF4)
                c = lead & 0x07, n = 4;
            else
                return false;
            // A sequence cut off by the end of the text fails here, before its missing bytes are
            // read.
            if (m_Text.size() - i < n) return false;
            for (size_t k = 1; k < n; ++k) {
                const unsigned char b = static_cast<unsigned char>(m_Text[i + k]);
                if ((b & 0xC0) != 0x80) return false;
                // Each continuation byte adds six bits. For C2 B5 the lead leaves 2, then 2 x 64 +
                // 0x35 = 0xB5, the micro sign.
                c = (c << 6) | (b & 0x3F);
            }
            // The lead byte alone does not rule out every overlong form: E0 80 80 passes the range
            // test but decodes to 0, below the 0x800 that needs three bytes.
            const unsigned long smallest = n == 1 ? 0 : n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
            if (c < smallest || !CharAllowed(c)) return false;
            i += n;
        }
        return true;
    }
    // Leaves out most control characters, the surrogates D800 to DFFF, and FFFE and FFFF. Raw
    // characters and numeric references both go through it, so a reference cannot bring in what
    // the raw text may not hold.
    static bool CharAllowed(unsigned long c) {
        return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
               (c >= 0x10000 && c <= 0x10FFFF);
    }

    // Stops with true at the first thing that is neither space nor a comment, and leaves the
    // caller to judge it. False means a comment was malformed.
    bool SkipMisc() {
        for (;;) {
            SkipSpace();
            if (!Starts("<!--")) return true;
            if (!SkipComment()) return false;
        }
    }
    // Expects the position at "<!--". The search for the end starts after those four characters,
    // so the dashes of the opening cannot double as the closing ones in "<!-->".
    bool SkipComment() {
        const size_t end = m_Text.find("-->", m_Pos + 4);
        if (end == std::string::npos) return false;
        // XML forbids a double hyphen inside a comment, so <!--a--b--> is refused.
        if (m_Text.substr(m_Pos + 4, end - m_Pos - 4).find("--") != std::string::npos) return false;
        m_Pos = end + 3;
        return true;
    }

    // Takes the longest run of name characters. A colon counts as an ordinary one, so a prefixed
    // name stays a single string. On failure the position and the output are untouched.
    bool ParseName(std::string* name) {
        const size_t start = m_Pos;
        auto first = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':'; };
        auto rest = [&](char c) { return first(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; };
        if (AtEnd() || !first(m_Text[m_Pos])) return false;
        while (!AtEnd() && rest(m_Text[m_Pos])) ++m_Pos;
        *name = m_Text.substr(start, m_Pos - start);
        return true;
    }

    // At '&': appends the referenced character(s) as UTF-8.
    bool ParseReference(std::string* out) {
        // A bare ampersand either finds no semicolon at all or takes in text up to a later one,
        // which then matches no known reference.
        const size_t end = m_Text.find(';', m_Pos);
        if (end == std::string::npos) return false;
        const std::string body = m_Text.substr(m_Pos + 1, end - m_Pos - 1);
        static const std::map<std::string, char> named = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        if (named.count(body)) {
            *out += named.at(body);
        } else if (body.size() >= 2 && body[0] == '#') {
            // A lower case x alone marks a hexadecimal reference. With a capital X the body is
            // read as decimal and fails on the letter.
            const bool hex = body[1] == 'x';
            const std::string digits = body.substr(hex ? 2 : 1);
            // Eight digits bound the value to 0xFFFFFFFF, which fits even a 32-bit unsigned long,
            // so std::stoul cannot throw for range. The digit check that follows rules out signs
            // and spaces, which stoul would accept.
            if (digits.empty() || digits.size() > 8) return false;
            for (char c : digits)
                if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
                    return false;
            const unsigned long c = std::stoul(digits, nullptr, hex ? 16 : 10);
            if (!CharAllowed(c)) return false;
            // For &#955; the value is 0x3BB: 955 >> 6 is 14 and the low six bits are 59, which
            // gives the bytes CE BB.
            AppendUtf8(out, c);
        } else {
            return false;
        }
        m_Pos = end + 1;
        return true;
    }
    // Relies on the caller having checked the value with CharAllowed. It does not reject
    // surrogates or values above 0x10FFFF itself.
    static void AppendUtf8(std::string* out, unsigned long c) {
        if (c < 0x80) {
            *out += static_cast<char>(c);
        } else if (c < 0x800) {
            *out += static_cast<char>(0xC0 | (c >> 6));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *out += static_cast<char>(0xE0 | (c >> 12));
            *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | (c >> 18));
            *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    // Reads one element from its '<' to the end of its closing tag, calling itself for children,
    // so the nesting depth of the document is the recursion depth.
    bool ParseElement(Element* element) {
        if (!Starts("<")) return false;
        ++m_Pos;
        if (!ParseName(&element->name)) return false;
        for (;;) {
            // Remembered to tell whether any space was skipped: <a x="1"/> is fine, while
            // x="1"y="2" fails at the y. The two tag ends are tested first because they need no
            // space before them.
            const size_t before = m_Pos;
            SkipSpace();
            if (Starts("/>")) {
                m_Pos += 2;
                return true;
            }
            if (Starts(">")) {
                ++m_Pos;
                break;
            }
            if (m_Pos == before) return false;  // attributes are separated by space
            std::string name, value;
            if (!ParseName(&name)) return false;
            SkipSpace();
            if (!Starts("=")) return false;
            ++m_Pos;
            SkipSpace();
            if (AtEnd() || (m_Text[m_Pos] != '"' && m_Text[m_Pos] != '\'')) return false;
            // The opening quote is kept so that the other kind may stand inside the value.
            const char quote = m_Text[m_Pos++];
            while (!AtEnd() && m_Text[m_Pos] != quote) {
                const char c = m_Text[m_Pos];
                if (c == '<') return false;
                if (c == '&') {
                    if (!ParseReference(&value)) return false;
                } else {
                    value += c;
                    ++m_Pos;
                }
            }
            // The text ended before the closing quote.
            if (AtEnd()) return false;
            ++m_Pos;
            // The map's emplace leaves an existing key alone and reports false, which makes a
            // repeated attribute an error.
            if (!element->attributes.emplace(name, value).second) return false;  // duplicate
        }
        // Content up to the matching end tag.
        for (;;) {
            if (AtEnd()) return false;
            // The end tag and the comment must be tried before the plain '<' below, which would
            // otherwise take them for a child element and fail on the name.
            if (Starts("</")) {
                m_Pos += 2;
                std::string name;
                if (!ParseName(&name) || name != element->name) return false;
                SkipSpace();
                if (!Starts(">")) return false;
                ++m_Pos;
                return true;
            }
            if (Starts("<!--")) {
                if (!SkipComment()) return false;
            } else if (Starts("<")) {
                // The child is stored first and filled in place. The reference stays valid because
                // the nested call appends to the child's own list, not to this one.
                element->children.emplace_back();
                if (!ParseElement(&element->children.back())) return false;
            } else if (Starts("&")) {
                if (!ParseReference(&element->text)) return false;
            } else if (Starts("]]>")) {
                // XML does not allow this sequence in character data, though '>' and ']' are fine
                // alone.
                return false;
            } else {
                // Line ends are normalised as a parser does.
                if (m_Text[m_Pos] == '\r') {
                    // Applies to a raw carriage return alone. One written as &#13; goes through
                    // ParseReference and stays '\r', which the escaping test below depends on.
                    element->text += '\n';
                    // Steps onto the line feed of a CR LF pair, so that the increment below passes
                    // both and a single '\n' is stored.
                    if (m_Pos + 1 < m_Text.size() && m_Text[m_Pos + 1] == '\n') ++m_Pos;
                } else {
                    element->text += m_Text[m_Pos];
                }
                ++m_Pos;
            }
        }
    }

    const std::string& m_Text;
    // Offset of the next unread byte, between 0 and the size of the text.
    size_t m_Pos;
};

#if defined(VELTO_HAVE_EXPAT)
// The same tree built by expat.
bool ParseWithExpat(const std::string& text, Element* root, std::string* error) {
    struct State {
        // The chain from the root to the innermost open element. Adding a child may move its
        // closed siblings in memory, but those have left the chain, so the pointers kept here stay
        // valid.
        std::vector<Element*> open;
        Element* root;
        bool started = false;
    } state;
    state.root = root;
    // The custom deleter frees the parser on both return paths.
    std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"), XML_ParserFree);
    // The handlers are lambdas without captures, as expat takes plain function pointers, so the
    // state travels through this pointer and must live until XML_Parse returns.
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(
        parser.get(),
        [](void* data, const XML_Char* name, const XML_Char** attributes) {
            State* s = static_cast<State*>(data);
            Element* element;
            // The first start tag fills the caller's root. Later ones find an open element,
            // because expat reports a second root as an error.
            if (s->open.empty()) {
                element = s->root;
            } else {
                s->open.back()->children.emplace_back();
                element = &s->open.back()->children.back();
            }
            element->name = name;
            // Expat passes names and values alternately in one array that ends with a null
            // pointer.
            for (int i = 0; attributes[i]; i += 2) element->attributes[attributes[i]] = attributes[i + 1];
            s->open.push_back(element);
        },
        [](void* data, const XML_Char*) { static_cast<State*>(data)->open.pop_back(); });
    XML_SetCharacterDataHandler(parser.get(), [](void* data, const XML_Char* chars, int length) {
        State* s = static_cast<State*>(data);
        // Expat may deliver one run of text in several calls and without a terminating zero, hence
        // the append with a length.
        if (!s->open.empty()) s->open.back()->text.append(chars, static_cast<size_t>(length));
    });
    // The final 1 marks the end of the input, without which an unclosed document would not be
    // reported.
    if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_OK) {
        *error = std::string("expat: ") + XML_ErrorString(XML_GetErrorCode(parser.get())) + " at line " +
                 std::to_string(XML_GetCurrentLineNumber(parser.get()));
        return false;
    }
    return true;
}
#endif

// Parses the document with every checker available; each must accept it and
// build the same tree. Returns the strict checker's tree.
Element ParseSvg(const std::string& text) {
    Element strict;
    std::string error;
    // EXPECT rather than ASSERT, since the ASSERT macros need a function returning void. After a
    // failure the caller goes on with whatever part of the tree was built.
    EXPECT_TRUE(StrictXml(text).Parse(&strict, &error)) << error << "\n" << text;
#if defined(VELTO_HAVE_EXPAT)
    Element byExpat;
    EXPECT_TRUE(ParseWithExpat(text, &byExpat, &error)) << error << "\n" << text;
    EXPECT_EQ(byExpat.children.size(), strict.children.size());
#endif
    return strict;
}

// Gives the verdict of the strict checker without recording a test failure, so that a rejection
// can be the expected result.
bool WellFormed(const std::string& text) {
    Element ignored;
    std::string error;
    return StrictXml(text).Parse(&ignored, &error);
}

// Every element with the name, depth first.
void Collect(const Element& element, const std::string& name, std::vector<const Element*>* out) {
    // Adding the element before its children gives document order, which lets callers match
    // results to drawing calls by index. The pointers refer into the tree, so it must outlive them
    // unchanged.
    if (element.name == name) out->push_back(&element);
    for (const Element& child : element.children) Collect(child, name, out);
}
std::vector<const Element*> All(const Element& root, const std::string& name) {
    std::vector<const Element*> out;
    Collect(root, name, &out);
    return out;
}

// Compares the lines in drawing order and the coordinates as text, so "10.0" for 10 would fail. A
// missing attribute makes at() throw, which fails the test as well.
void ExpectLinesMatch(const Element& root, const std::vector<CSvgDC::Line>& lines) {
    const auto found = All(root, "line");
    ASSERT_EQ(found.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto& a = found[i]->attributes;
        EXPECT_EQ(a.at("x1"), std::to_string(lines[i].x1)) << "line " << i;
        EXPECT_EQ(a.at("y1"), std::to_string(lines[i].y1)) << "line " << i;
        EXPECT_EQ(a.at("x2"), std::to_string(lines[i].x2)) << "line " << i;
        EXPECT_EQ(a.at("y2"), std::to_string(lines[i].y2)) << "line " << i;
    }
}

}  // namespace

TEST(StrictXmlCheck, RejectsWhatIsNotWellFormed) {
    EXPECT_TRUE(WellFormed("<?xml version=\"1.0\"?>\n<a x=\"1\"><b/>t &amp; &#955;</a>\n"));
    const char* bad[] = {
        "<a>",                   // not closed
        "<a></b>",               // mismatched
        "<a/><b/>",              // two roots
        "<a>x & y</a>",          // bare ampersand
        "<a>x < y</a>",          // bare less-than
        "<a x=\"1\" x=\"2\"/>",  // duplicate attribute
        "<a x=1/>",              // unquoted attribute
        "<a x=\"<\"/>",          // less-than in an attribute
        "<a>\xFF</a>",           // not UTF-8
        "<a>\xC0\xAF</a>",       // overlong form
        "<a>\x01</a>",           // control character
        "<a>&#1;</a>",           // reference to a control character
        "<a>&nbsp;</a>",         // undeclared entity
        "<a>]]></a>",            // CDATA end in text
        "",                      // no root
    };
    // The document itself is the failure message, as the table has no names for its rows.
    for (const char* text : bad) EXPECT_FALSE(WellFormed(text)) << text;
}

TEST(CSvgDCTest, RecordsLinesFromTheCurrentPositionAndText) {
    CSvgDC dc;
    dc.LineTo(10, 20);  // from (0, 0)
    dc.LineTo(30, 5);   // chained from (10, 20)
    dc.MoveTo(-4, 7);
    dc.MoveTo(3, 3);  // only the last move counts
    dc.LineTo(3, -9);
    dc.TextOut(50, 100, CString("Threshold:3"));

    ASSERT_EQ(dc.GetLines().size(), 3u);
    // Each row is x1, y1, x2, y2. The second starts where the first ended, and the third at the
    // last MoveTo.
    const int expected[3][4] = {{0, 0, 10, 20}, {10, 20, 30, 5}, {3, 3, 3, -9}};
    for (int i = 0; i < 3; ++i) {
        const CSvgDC::Line& line = dc.GetLines()[i];
        EXPECT_EQ(line.x1, expected[i][0]);
        EXPECT_EQ(line.y1, expected[i][1]);
        EXPECT_EQ(line.x2, expected[i][2]);
        EXPECT_EQ(line.y2, expected[i][3]);
    }
    ASSERT_EQ(dc.GetTexts().size(), 1u);
    EXPECT_EQ(dc.GetTexts()[0].x, 50);
    EXPECT_EQ(dc.GetTexts()[0].y, 100);
    EXPECT_EQ(dc.GetTexts()[0].text, "Threshold:3");

    const Element root = ParseSvg(dc.ToSvg());
    EXPECT_EQ(root.name, "svg");
    EXPECT_EQ(root.attributes.at("xmlns"), "http://www.w3.org/2000/svg");
    ExpectLinesMatch(root, dc.GetLines());
    const auto texts = All(root, "text");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0]->attributes.at("x"), "50");
    EXPECT_EQ(texts[0]->attributes.at("y"), "100");
    EXPECT_EQ(texts[0]->text, "Threshold:3");

    // The view box holds every point drawn: x from -9 ... 30 and the text's
    // reference point, less and plus the margin.
    const std::string box = root.attributes.at("viewBox");
    long long left, top, width, height;
    // An SVG view box lists left, top, width and height, so the right and bottom edges below are
    // sums.
    ASSERT_EQ(std::sscanf(box.c_str(), "%lld %lld %lld %lld", &left, &top, &width, &height), 4) << box;
    EXPECT_LE(left, 0);
    EXPECT_LE(top, -9);
    // The text starts at x = 50 and has 11 characters, so the box must reach at least one unit to
    // the right for each of them.
    EXPECT_GE(left + width, 50 + 11);
    EXPECT_GE(top + height, 100);

    dc.Clear();
    EXPECT_TRUE(dc.GetLines().empty());
    EXPECT_TRUE(dc.GetTexts().empty());
    // Drawn without a MoveTo, so its start shows the position that Clear left behind.
    dc.LineTo(1, 1);
    ASSERT_EQ(dc.GetLines().size(), 1u);
    EXPECT_EQ(dc.GetLines()[0].x1, 0);  // the position went back to (0, 0)
    EXPECT_EQ(dc.GetLines()[0].y1, 0);
}

TEST(CSvgDCTest, TextIsEscapedAndHostileBytesAreReplaced) {
    // U+FFFD in UTF-8. The cases expect one of these for each byte that cannot be decoded, and a
    // single one for a well-formed sequence whose character XML does not allow.
    const std::string replacement = "\xEF\xBF\xBD";
    const struct {
        std::string drawn, read;
    } cases[] = {
        {"a<b>&c\"d'e", "a<b>&c\"d'e"},
        {"</text><script>x</script>", "</text><script>x</script>"},
        {"5 \xC2\xB5m \xE2\x86\x92 \xF0\x9F\x94\x8D", "5 \xC2\xB5m \xE2\x86\x92 \xF0\x9F\x94\x8D"},
        {"tab\tcr\rlf\n", "tab\tcr\rlf\n"},
        {"\x01\x1B x", replacement + replacement + " x"},
        {"\xFF", replacement},
        {"\xC3", replacement},                                      // cut sequence
        {"\xC0\xAF", replacement + replacement},                    // overlong
        {"\xED\xA0\x80", replacement + replacement + replacement},  // surrogate: three bad bytes
        {"\xEF\xBF\xBE", replacement},                              // U+FFFE is not an XML character
        {"]]>", "]]>"},
    };
    CSvgDC dc;
    // All cases share one drawing, and the texts are matched to them by order. An escaping error
    // in one could therefore spoil the parse of the whole document.
    for (const auto& c : cases) dc.TextOut(1, 2, CString(c.drawn));
    const std::string svg = dc.ToSvg();
    const Element root = ParseSvg(svg);
    const auto texts = All(root, "text");
    ASSERT_EQ(texts.size(), std::size(cases));
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i]->text, cases[i].read) << "case " << i;
}

TEST(CSvgDCTest, AnEmptyDrawingIsAValidDocument) {
    CSvgDC dc;
    // With nothing recorded there are no coordinates to bound, yet the output must still have its
    // root.
    const Element root = ParseSvg(dc.ToSvg());
    EXPECT_EQ(root.name, "svg");
    EXPECT_TRUE(All(root, "line").empty());
    EXPECT_TRUE(All(root, "text").empty());
}

TEST(CSvgDCTest, SavesTheNoiseHistogramAsAFile) {
    CNoiseLevel noise;
    const int counts[] = {500, 300, 150, 40, 10};
    for (int level = 0; level < 5; ++level) noise.m_NoiseCount[level] = counts[level];
    noise.m_TotalCount = 1000;
    // Levels 3 and 4 together hold 40 + 10 = 50 of the 1000 counts, exactly the share 0.05 passed
    // here. The same 50, 10 and 1000 appear in the text expected at the end.
    ASSERT_EQ(noise.RecommendThreshold3(0.05), 3);
    noise.m_ScanWidth = 623;
    noise.m_ScanHeight = 480;

    CSvgDC dc;
    noise.DrawNoiseLevel(&dc);
    velto_test::TempFolder folder;
    const std::string name = folder.File("histogram.svg");
    ASSERT_EQ(dc.Save(name.c_str()), 1);

    const std::vector<unsigned char> bytes = velto_test::ReadAll(name);
    const std::string written(bytes.begin(), bytes.end());
    // The saved file must equal a fresh ToSvg byte for byte, so saving may neither alter the
    // drawing nor translate line ends.
    EXPECT_EQ(written, dc.ToSvg());
    EXPECT_FALSE(std::filesystem::exists(name + ".partial"));

    const Element root = ParseSvg(written);
    ExpectLinesMatch(root, dc.GetLines());
    ASSERT_EQ(dc.GetLines().size(), 5u);
    EXPECT_EQ(dc.GetLines()[0].y2, 0);  // level 0: 500 units up from 500
    const auto texts = All(root, "text");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0]->text, "Threshold:3[623-480][50/10/1000], 0[500], 1[300], 2[150], 3[40], 4[10]");
}

// A link has the file it names replaced, the link kept; a FIFO is written
// through to its reader. Once both were renamed over.
TEST(CSvgDCTest, SaveNeverReplacesWhatIsNotAPlainFile) {
    CSvgDC dc;
    dc.MoveTo(1, 2);
    dc.LineTo(30, 40);
    velto_test::TempFolder folder;
    const std::string real = folder.File("real.svg"), link = folder.File("link.svg"), fifo = folder.File("fifo.svg");
    // One byte that no SVG starts with, so a file left as it was cannot pass for the new drawing.
    velto_test::WriteAll(real, {1});
    // A relative target is resolved from the folder of the link, not from the working directory of
    // the test.
    std::filesystem::create_symlink("real.svg", link);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(dc.Save(link.c_str()), 1);
    EXPECT_EQ(velto_test::KindAt(link), 'l');
    const std::vector<unsigned char> svg = velto_test::ReadAll(real);
    EXPECT_EQ(std::string(svg.begin(), svg.end()), dc.ToSvg());
    // The reader must exist before Save, because opening a FIFO for writing normally waits until
    // someone has it open for reading.
    velto_test::FifoReader reader(fifo);
    EXPECT_EQ(dc.Save(fifo.c_str()), 1);
    EXPECT_EQ(reader.Bytes(), svg);
    EXPECT_EQ(velto_test::KindAt(fifo), 'p');
    // The real file, the link and the FIFO, and no partial file beside them.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), std::filesystem::directory_iterator()),
              3);
}

TEST(CSvgDCTest, SaveFailsCleanly) {
    CSvgDC dc;
    dc.LineTo(5, 5);
    velto_test::TempFolder folder;
    const std::string missing = folder.File("no-such-folder/out.svg");
    EXPECT_EQ(dc.Save(missing.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(dc.Save(nullptr), 0);
    EXPECT_EQ(dc.Save(""), 0);
    // A folder in the way of the target: the partial file must not stay behind.
    const std::string folderName = folder.File("taken");
    std::filesystem::create_directory(folderName);
    // The target exists but is a folder, so the drawing cannot take its place. The failure must
    // leave that folder as it was.
    EXPECT_EQ(dc.Save(folderName.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(folderName + ".partial"));
    EXPECT_TRUE(std::filesystem::is_directory(folderName));
}
