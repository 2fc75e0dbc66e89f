// The chat server's request scanners and prompt builder: key lookup at the
// top level, string decoding with its bounds, message contents, JSON string
// escaping, and the prompt of whole requests in the chat formats.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/serve_scan.h"

namespace {

#define FFFD "\xEF\xBF\xBD"

// Value found for key in text, as the rest of the text from there ("<none>"
// when not found).
std::string find_rest(const std::string &text, const char *key) {
    const char *p = text.c_str();
    const char *v = j_find(p, p + text.size(), key);
    if (!v) return "<none>";
    return std::string(v);
}

TEST(ServeScan, FindTable) {
    struct Case {
        const char *body;
        const char *key;
        const char *rest;
    };
    const Case cases[] = {
        {R"({"a":1,"b":2})", "b", "2}"},
        {R"({"a" : "x"})", "a", "\"x\"}"},
        {R"({"a"::  7})", "a", "7}"},
        // A value equal to the key is passed over; the key comes later.
        {R"({"model":"messages","messages":[1]})", "messages", "[1]}"},
        // Keys of nested objects are not at depth 1.
        {R"({"x":{"k":1},"k":2})", "k", "2}"},
        {R"({"x":[{"k":1}]})", "k", "<none>"},
        // A quote escaped inside a string does not end it.
        {R"({"s":"a\"k\":9","k":3})", "k", "3}"},
        // A prefix or an extension of the key is another key.
        {R"({"kk":1,"k":2})", "k", "2}"},
        {R"({"k2":1})", "k", "<none>"},
        // The value on the next line is not seen: the line break comes back.
        {"{\"k\":\n 5}", "k", "\n 5}"},
        // Key at the very end, no colon: not a key.
        {R"({"k")", "k", "<none>"},
        {"", "k", "<none>"},
        {R"(["k":1])", "k", "1]"},
    };
    for (const Case &c : cases) EXPECT_EQ(find_rest(c.body, c.key), c.rest) << c.body;
}

TEST(ServeScan, FindStopsAtEnd) {
    // The key's closing quote lies at end: no match, and nothing past end
    // is read (the buffer is exactly the bytes, no NUL).
    const char text[] = {'{', '"', 'k', '"'};
    std::vector<char> heap(text, text + sizeof text);
    EXPECT_EQ(j_find(heap.data(), heap.data() + heap.size(), "k"), nullptr);
    const char text2[] = {'{', '"', 'k', '"', ':'};
    std::vector<char> heap2(text2, text2 + sizeof text2);
    EXPECT_EQ(j_find(heap2.data(), heap2.data() + heap2.size(), "k"), heap2.data() + heap2.size());
}

std::string str_of(const std::string &json, size_t cap = 4096) {
    std::vector<char> buf(cap + 1, 'Z');
    const char *p = json.data();
    size_t n = j_str(p, p + json.size(), buf.data(), cap);
    EXPECT_EQ(buf[n], 0);
    EXPECT_LE(n + 1, cap == 0 ? 1 : cap);
    return std::string(buf.data(), n);
}

TEST(ServeScan, StrTable) {
    struct Case {
        std::string json;
        std::string text;
    };
    const Case cases[] = {
        {R"("plain")", "plain"},
        {R"("a\nb\tc\rd")", "a\nb\tc\rd"},
        {R"("\b\f")", "\b\f"},
        {R"("q\"b\\s\/x\y")", "q\"b\\s/xy"},
        {R"("\u0041")", "A"},
        {R"("\u00e9")", "\xC3\xA9"},
        {R"("\u00E9")", "\xC3\xA9"},
        {R"("\u20ac")", "\xE2\x82\xAC"},
        // A surrogate pair stays two three-byte forms.
        {R"("\ud83d\ude00")", "\xED\xA0\xBD\xED\xB8\x80"},
        {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
        {R"("unterminated)", "unterminated"},
        {R"("")", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(str_of(c.json), c.text) << c.json;
}

TEST(ServeScan, StrEnds) {
    // A backslash as the last byte before end is a backslash.
    EXPECT_EQ(str_of("\"ab\\"), "ab\\");
    // \u with no digit before end writes a 0 byte.
    EXPECT_EQ(str_of("\"a\\u"), std::string("a\0", 2));
    // \u with two digits before end.
    EXPECT_EQ(str_of("\"\\u41"), "A");
}

TEST(ServeScan, StrCaps) {
    std::string ascii(102, 'x');
    ascii.front() = ascii.back() = '"';
    EXPECT_EQ(str_of(ascii, 32).size(), 28u);
    EXPECT_EQ(str_of(ascii, 4).size(), 0u);
    EXPECT_EQ(str_of(ascii, 1).size(), 0u);
    // Three-byte escapes near the cap: at most cap - 2 bytes.
    std::string wide = "\"";
    for (int i = 0; i < 40; i++) wide += "\\u20ac";
    wide += "\"";
    for (size_t cap : {5u, 6u, 7u, 8u, 9u, 32u}) {
        std::string s = str_of(wide, cap);
        EXPECT_LE(s.size(), cap - 2) << cap;
        EXPECT_EQ(s.size() % 3, 0u) << cap;
    }
}

std::string content_of(const std::string &json, size_t cap = 4096) {
    std::vector<char> buf(cap + 1, 0);
    strcpy(buf.data(), "old");
    const char *p = json.data();
    size_t n = j_content(p, p + json.size(), buf.data(), cap);
    if (n == 0) return std::string("[") + buf.data() + "]";
    return std::string(buf.data(), n);
}

TEST(ServeScan, ContentTable) {
    struct Case {
        std::string json;
        std::string text;
    };
    const Case cases[] = {
        {R"("hello")", "hello"},
        {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", "ab"},
        {R"([{"type":"image","source":{"text":"no"}},{"text":"yes"}])", "yes"},
        {R"([{"text":1},{"text":"x"}])", "x"},
        {R"([{"text":"x}]"},{"text":"y"}])", "x}]y"},
        {R"([])", "[]"},
        // Neither a string nor an array: buffer left alone.
        {R"(42)", "[old]"},
        {R"({"text":"x"})", "[old]"},
        {R"(null)", "[old]"},
    };
    for (const Case &c : cases) EXPECT_EQ(content_of(c.json), c.text) << c.json;
    // At end: nothing, buffer left alone.
    char buf[8] = "old";
    const char *e = "x";
    EXPECT_EQ(j_content(e + 1, e + 1, buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "old");
}

TEST(ServeScan, ContentPartsRespectCap) {
    std::string json = "[";
    for (int i = 0; i < 50; i++) json += R"({"text":"0123456789"},)";
    json += "{}]";
    for (size_t cap : {9u, 10u, 16u, 64u, 100u}) {
        std::string s = content_of(json, cap);
        if (s == "[old]" || s == "[]") s.clear();
        EXPECT_LE(s.size() + 1, cap) << cap;
    }
    EXPECT_EQ(content_of(json).size(), 500u);
}

std::string escape_of(const std::string &bytes) {
    char *mem = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&mem, &len);
    j_escape(f, bytes.data(), bytes.size());
    fclose(f);
    std::string s(mem, len);
    free(mem);
    return s;
}

TEST(ServeScan, EscapeTable) {
    struct Case {
        std::string bytes;
        std::string json;
    };
    const Case cases[] = {
        {std::string("A\t\x01\"", 4), "A\\t\\u0001\\\""},
        {"a\\b", "a\\\\b"},
        {"\n\r", "\\n\\r"},
        {"\b\f", "\\u0008\\u000c"},
        {std::string("\0", 1), "\\u0000"},
        {"\x1f\x7f", "\\u001f\x7f"},
        {"/", "/"},
        // Well-formed UTF-8 of every length passes; every byte that is not
        // part of a well-formed sequence becomes U+FFFD, one for each start
        // of a sequence that breaks off.
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBF", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBF"},
        {"\xC3\xA9\xFF", "\xC3\xA9" FFFD},
        {"\x80x\xBF", FFFD "x" FFFD},                       // stray continuations
        {"\xC3x", FFFD "x"},                                // a lead without its continuation
        {"\xE2\x82x", FFFD "x"},
        {"\xF0\x9F\x98", FFFD},                             // cut at the end
        {"\xC0\x80\xC1\xBF", FFFD FFFD FFFD FFFD},             // overlong two-byte forms
        {"\xE0\x80\xAF", FFFD FFFD FFFD},                    // overlong three-byte form
        {"\xF0\x8F\xBF\xBF", FFFD FFFD FFFD FFFD},             // overlong four-byte form
        {"\xED\xA0\x80\xED\xBF\xBF", FFFD FFFD FFFD FFFD FFFD FFFD},  // encoded surrogates
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},                  // U+D7FF, just below them
        {"\xF4\x90\x80\x80\xF5\x80", FFFD FFFD FFFD FFFD FFFD FFFD},  // past U+10FFFF
        {"\xF8\x88\x80\x80\x80", FFFD FFFD FFFD FFFD FFFD},
        {"\xE2\x82\"", FFFD "\\\""},
    };
    for (const Case &c : cases) EXPECT_EQ(escape_of(c.bytes), c.json) << c.bytes;
}

TEST(ServeScan, OpenTail) {
    // Only the start of a well-formed sequence that merely lacks its last
    // bytes is held back for the next piece.
    const std::pair<std::string, size_t> cases[] = {
        {"", 0},           {"abc", 0},           {"a\xC3", 1},         {"a\xE2\x82", 2}, {"\xF0\x9F\x98", 3},
        {"\xF0\x9F", 2},   {"\xE2\x82\xAC", 0},   {"\xC3\xA9", 0},       {"\xC0", 0},        {"\xE0\x80", 0},
        {"\xED\xA0", 0},   {"\xF4\x90", 0},      {"\xF5", 0},           {"\x80", 0},        {"\x80\x80\x80", 0},
        {"\xF0\x9F\x98\x80", 0}, {"\xE0\xA0", 2},  {"\xED\x9F", 2},
    };
    for (const auto &c : cases) EXPECT_EQ(utf8_open_tail(c.first.data(), c.first.size()), c.second) << c.first;
}

TEST(ServeScan, EscapeRoundTrip) {
    // Every ASCII byte and characters of every length, escaped and decoded
    // again, give the bytes back.
    std::string all;
    for (int b = 1; b < 128; b++) all.push_back((char)b);
    all += "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF";
    std::string quoted(1, '"');
    quoted.append(escape_of(all));
    quoted.push_back('"');
    std::string back = str_of(quoted, 8192);
    EXPECT_EQ(back, all);
}

// ------------------------------------------------------------------- prompts

std::string prompt_of(const std::string &body, int fmt, long *ret = nullptr) {
    static char out[SERVE_PROMPT_CAP + 64];
    memset(out, 'Q', sizeof out);
    long r = build_prompt(body.c_str(), body.c_str() + body.size(), out, fmt);
    if (ret) *ret = r;
    EXPECT_EQ(out[SERVE_PROMPT_CAP], 'Q');  // nothing past the buffer
    if (r == 0) return "<none>";
    return std::string(out);
}

const std::string kL3Open = "<|start_header_id|>assistant<|end_header_id|>\n\n";

std::string l3(const std::string &role, const std::string &text) {
    return "<|start_header_id|>" + role + "<|end_header_id|>\n\n" + text + "<|eot_id|>";
}

TEST(ServeScan, PromptTable) {
    struct Case {
        const char *name;
        std::string body;
        int fmt;
        std::string prompt;
    };
    const Case cases[] = {
        {"openai", R"({"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"}]})",
         CHAT_LLAMA3, l3("system", "Be brief.") + l3("user", "Hi") + kL3Open},
        {"anthropic system array",
         R"({"system":[{"type":"text","text":"S1"},{"type":"text","text":"S2"}],"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]})",
         CHAT_LLAMA3, l3("system", "S1S2") + l3("user", "ab") + kL3Open},
        {"model named messages", R"({"model":"messages","messages":[{"role":"user","content":"x"}]})", CHAT_LLAMA3,
         l3("user", "x") + kL3Open},
        {"empty array with system", R"({"system":"S","messages":[]})", CHAT_LLAMA3, l3("system", "S") + kL3Open},
        {"empty array", R"({"messages":[]})", CHAT_LLAMA3, kL3Open},
        {"no role is user", R"({"messages":[{"content":"x"}]})", CHAT_LLAMA3, l3("user", "x") + kL3Open},
        {"empty content dropped", R"({"messages":[{"role":"user","content":""},{"role":"user","content":"y"}]})",
         CHAT_LLAMA3, l3("user", "y") + kL3Open},
        // The content of one message never leaks into the next one.
        {"content not carried",
         R"({"messages":[{"role":"user","content":"first"},{"role":"assistant","content":null},{"role":"user","content":7}]})",
         CHAT_LLAMA3, l3("user", "first") + kL3Open},
        // A message's lookups stay inside that message's object.
        {"role from next message",
         R"({"messages":[{"content":"a"},{"role":"assistant","content":"b"}]})", CHAT_LLAMA3,
         l3("user", "a") + l3("assistant", "b") + kL3Open},
        {"content from next message", R"({"messages":[{"role":"user"},{"role":"user","content":"b"}]})",
         CHAT_LLAMA3, l3("user", "b") + kL3Open},
        {"chatml", R"({"messages":[{"role":"user","content":"Hi"}]})", CHAT_CHATML,
         "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n"},
        {"gemma drops system", R"({"system":"S","messages":[{"role":"user","content":"Hi"}]})", CHAT_GEMMA,
         "<start_of_turn>user\nHi<end_of_turn>\n<start_of_turn>model\n"},
        {"phi3", R"({"messages":[{"role":"user","content":"Hi"}]})", CHAT_PHI3,
         "<|user|>\nHi<|end|>\n<|assistant|>\n"},
        {"escapes", R"({"messages":[{"role":"user","content":"caf\u00e9 \"q\"\n"}]})", CHAT_LLAMA3,
         l3("user", "caf\xC3\xA9 \"q\"\n") + kL3Open},
        {"messages object", R"({"messages":{"role":"user","content":"x"}})", CHAT_LLAMA3, "<none>"},
        {"messages string", R"({"messages":"hi"})", CHAT_LLAMA3, "<none>"},
        {"no messages", R"({"prompt":"hi"})", CHAT_LLAMA3, "<none>"},
        {"messages nested", R"({"x":{"messages":[]}})", CHAT_LLAMA3, "<none>"},
        {"value on next line", "{\"messages\":\n[]}", CHAT_LLAMA3, "<none>"},
        {"empty body", "", CHAT_LLAMA3, "<none>"},
    };
    for (const Case &c : cases) {
        long r = 0;
        std::string p = prompt_of(c.body, c.fmt, &r);
        EXPECT_EQ(p, c.prompt) << c.name;
        if (c.prompt != "<none>") {
            EXPECT_EQ(r, (long)c.prompt.size()) << c.name;
        }
    }
}

TEST(ServeScan, PromptRoleCut) {
    const std::string role(40, 'r');
    std::string p = prompt_of(R"({"messages":[{"role":")" + role + R"(","content":"x"}]})", CHAT_LLAMA3);
    EXPECT_EQ(p, l3(std::string(28, 'r'), "x") + kL3Open);
}

TEST(ServeScan, PromptLongTextsCut) {
    const std::string big(40000, 'c');
    std::string p = prompt_of(R"({"system":")" + big + R"(","messages":[{"role":"user","content":")" + big + R"("}]})",
                              CHAT_LLAMA3);
    EXPECT_EQ(p, l3("system", std::string(16380, 'c')) + l3("user", std::string(32764, 'c')) + kL3Open);
}

TEST(ServeScan, PromptOverflowEndsWithOpening) {
    // Turns of 30000 bytes: the third one does not fit; the opening is
    // written into the last bytes (cut when needed) and nothing passes the
    // buffer.
    std::string body = R"({"messages":[)";
    for (int i = 0; i < 5; i++) body += R"({"role":"user","content":")" + std::string(30000, 'a' + i) + R"("},)";
    body += "{}]}";
    std::string p = prompt_of(body, CHAT_LLAMA3);
    EXPECT_EQ(p.size(), (size_t)SERVE_PROMPT_CAP - 1);
    const std::string first = l3("user", std::string(30000, 'a'));
    EXPECT_TRUE(p.compare(0, first.size(), first) == 0);
    EXPECT_EQ(p.find(std::string(100, 'd')), std::string::npos);
    EXPECT_NE(p.find(std::string(100, 'c')), std::string::npos);
    // A turn that ends 300 bytes before the end leaves room for the whole
    // opening.
    const size_t base = l3("user", "").size();
    const size_t fill = SERVE_PROMPT_CAP - 1 - 300 - base;
    std::string body2 = R"({"messages":[{"role":"user","content":")" + std::string(fill, 'z') +
                        R"("},{"role":"user","content":"late"}]})";
    std::string p2 = prompt_of(body2, CHAT_CHATML);
    EXPECT_NE(p2.find("<|im_start|>assistant\n"), std::string::npos);
}

TEST(ServeScan, PromptNearEndOfBufferDrops) {
    // Many short turns: the walk stops once 256 bytes or fewer are left and
    // ends with the opening.
    std::string body = R"({"messages":[)";
    for (int i = 0; i < 3000; i++) body += R"({"role":"user","content":"0123456789"},)";
    body += "{}]}";
    std::string p = prompt_of(body, CHAT_LLAMA3);
    EXPECT_LT(p.size(), (size_t)SERVE_PROMPT_CAP);
    EXPECT_EQ(p.substr(p.size() - kL3Open.size()), kL3Open);
    EXPECT_GT(p.size(), (size_t)SERVE_PROMPT_CAP - 256 - 64);
}

}  // namespace
