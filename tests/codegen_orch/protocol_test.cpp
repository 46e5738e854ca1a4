// The JSON-lines progress protocol as the program reads it.
#include "fixture.h"

#include <vector>

namespace {

// Feeds single lines of generator output to the progress parser and records the callbacks that
// come out. The parser picks fields out of the line by fixed patterns and does not read it as full
// JSON, so spacing, cut lines and odd numbers have results of their own. A result line makes no
// callback but can change the shared toolchain folder and the environment. The last test covers
// the tracker that keeps the latest output and error text for failure messages.
struct Call {
    float fraction;
    bool has_text;
    std::string text;
};

void record(void* user, float fraction, const char* text) {
    // A null text is stored as an empty string, so has_text is what keeps the two apart.
    static_cast<std::vector<Call>*>(user)->push_back({fraction, text != nullptr, text ? text : ""});
}

std::vector<Call> parse(const std::string& line) {
    std::vector<Call> calls;
    progress_line_parse(line.c_str(), record, &calls);
    return calls;
}

TEST(ProgressProtocol, TableOfLines) {
    const std::string long_message(5000, 'm');
    // A fraction of -1 means that none is known. A phase line makes a call even without text,
    // preferring message to phase, whereas a log line with an empty message makes none. A quoted
    // "0.3" is not taken as a number, and 1e999 is refused because it overflows to infinity.
    struct Case {
        std::string line;
        int calls;  // 0 or 1
        float fraction;
        bool has_text;
        std::string text;
    } cases[] = {
        {R"({"event":"phase","phase":"emit","pct":0.4})", 1, 0.4f, true, "emit"},
        {R"({"event":"phase","phase":"emit","pct":0.5,"message":"Writing"})", 1, 0.5f, true, "Writing"},
        {R"({"event":"phase","message":"No pct"})", 1, -1.0f, true, "No pct"},
        {R"({"event":"phase","pct":"0.3"})", 1, -1.0f, false, ""},
        {R"({"event":"phase","pct":   0.25,"message":""})", 1, 0.25f, false, ""},
        {R"({"event":"phase","phase":"p","pct":2.5e-1})", 1, 0.25f, true, "p"},
        // Only decimal numbers: no NaN, infinity or hex floats.
        {R"({"event":"phase","phase":"p","pct":NaN})", 1, -1.0f, true, "p"},
        {R"({"event":"phase","phase":"p","pct":Infinity})", 1, -1.0f, true, "p"},
        {R"({"event":"phase","phase":"p","pct":1e999})", 1, -1.0f, true, "p"},
        {R"({"event":"phase","phase":"p","pct":0x1p-1})", 1, -1.0f, true, "p"},
        {R"({"event":"log","message":"BIOS: 12 functions"})", 1, -1.0f, true, "BIOS: 12 functions"},
        {R"({"event":"error","message":"disc unreadable"})", 1, -1.0f, true, "disc unreadable"},
        {R"({"event":"log","message":""})", 0, 0, false, ""},
        {R"({"event":"log"})", 0, 0, false, ""},
        {R"({"event":"result","ok":true})", 0, 0, false, ""},
        {R"({"event":"bogus","message":"x"})", 0, 0, false, ""},
        {R"({"message":"no event"})", 0, 0, false, ""},
        // Blanks inside the key/value pair do not match.
        {R"({"event": "log","message":"x"})", 0, 0, false, ""},
        {R"( {"event":"log","message":"indented"})", 0, 0, false, ""},
        // Not JSON at all, a partial object, an empty line.
        {"Traceback (most recent call last):", 0, 0, false, ""},
        {R"({"event":"log","message":"cut)", 1, -1.0f, true, "cut"},
        {R"({"event":"lo)", 0, 0, false, ""},
        {"{", 0, 0, false, ""},
        {"", 0, 0, false, ""},
        // Escapes: a quoted quote, a backslash, \n read as the letter n.
        {R"({"event":"log","message":"a \"b\" c\\d\ne"})", 1, -1.0f, true, "a \"b\" c\\dne"},
        // Very long values are cut to the field (239 bytes for a message).
        {R"({"event":"log","message":")" + long_message + R"("})", 1, -1.0f, true, std::string(239, 'm')},
    };
    for (const Case& c : cases) {
        const std::vector<Call> calls = parse(c.line);
        // Stops the test on a mismatch, since the checks below read calls[0]. The printed line is
        // cut to 80 characters because one row holds a 5000-character message.
        ASSERT_EQ(static_cast<int>(calls.size()), c.calls) << c.line.substr(0, 80);
        if (!c.calls) continue;
        EXPECT_FLOAT_EQ(calls[0].fraction, c.fraction) << c.line.substr(0, 80);
        EXPECT_EQ(calls[0].has_text, c.has_text) << c.line.substr(0, 80);
        EXPECT_EQ(calls[0].text, c.text) << c.line.substr(0, 80);
    }
}

TEST(ProgressProtocol, CutKeepsWholeCharacters) {
    // 238 ASCII bytes, then a 3-byte character straddling the 239-byte limit.
    const std::string line = R"({"event":"log","message":")" + std::string(238, 'a') + "\xE2\x80\xA6" + R"("})";
    // After 238 bytes there is room for one more, but the character needs three. Keeping its first
    // byte would leave broken UTF-8, so the whole character is dropped.
    const std::vector<Call> calls = parse(line);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, std::string(238, 'a'));
}

TEST(ProgressProtocol, WithoutCallbackNothingBreaks) {
    progress_line_parse(R"({"event":"phase","pct":0.5})", nullptr, nullptr);
    progress_line_parse(nullptr, nullptr, nullptr);
    // A brace followed by 1,048,576 quotes, to try the scan on a long line without a match. The
    // null user pointer would be dereferenced by record, so a wrong call could not go unnoticed.
    std::string huge = "{" + std::string(1 << 20, '"');
    progress_line_parse(huge.c_str(), record, nullptr);  // no event: no call
}

TEST(ProgressProtocol, ResultNamesTheToolchain) {
    codegen_state_reset();
    TempTree tree;
    tree.write("tc/bin/cmake", "");
    EnvGuard env;
    // Unset first, so the check after the missing folder shows that the parser did not set it.
    env.set("KELVANE_TOOLCHAIN_DIR", nullptr);
    // A missing folder changes nothing.
    EXPECT_TRUE(parse(R"({"event":"result","toolchain_bin":")" + tree.str("none") + R"("})").empty());
    EXPECT_EQ(codegen_state().activated_bin, "");
    EXPECT_EQ(std::getenv("KELVANE_TOOLCHAIN_DIR"), nullptr);

    EXPECT_TRUE(parse(R"({"event":"result","toolchain_bin":")" + tree.str("tc/bin") + R"("})").empty());
    EXPECT_EQ(codegen_state().activated_bin, tree.str("tc/bin"));
    // Must hold before the next line, because building a std::string from a null pointer is
    // undefined. The variable names the parent of the bin folder, so tc/bin gives tc.
    ASSERT_NE(std::getenv("KELVANE_TOOLCHAIN_DIR"), nullptr);
    EXPECT_EQ(std::string(std::getenv("KELVANE_TOOLCHAIN_DIR")), tree.str("tc"));
    // That folder is now where the toolchain is looked for first.
    std::string bin;
    ASSERT_TRUE(toolchain_find_bin(&bin));
    EXPECT_EQ(bin, tree.str("tc/bin"));
    // The state is shared by the whole process and still names a folder in this temporary tree, so
    // it is cleared for later tests.
    codegen_state_reset();
}

TEST(OutputTracker, LastLineAndLastErrorLine) {
    // The steps share one tracker, so each row depends on those before it. An error stays until a
    // newer one replaces it: "still going" changes the output but not the error. JSON lines count
    // by their message, and those without one, like an empty line, change nothing.
    struct Step {
        const char* line;
        const char* output;
        const char* error;
    } steps[] = {
        {"Starting", "Starting", ""},
        {"Traceback (most recent call last):", "Traceback (most recent call last):",
         "Traceback (most recent call last):"},
        {"  File \"x.py\", line 1", "  File \"x.py\", line 1", "Traceback (most recent call last):"},
        {"ValueError: bad", "ValueError: bad", "ValueError: bad"},
        {R"({"event":"log","message":""})", "ValueError: bad", "ValueError: bad"},
        {R"({"event":"phase","pct":0.5})", "ValueError: bad", "ValueError: bad"},
        {R"({"event":"log","message":"still going"})", "still going", "ValueError: bad"},
        {R"({"event":"error","message":"disc unreadable"})", "disc unreadable", "disc unreadable"},
        {"", "disc unreadable", "disc unreadable"},
    };
    ChildOutputTrack t;
    child_output_track_reset(&t);
    for (const Step& s : steps) {
        child_output_track_error(&t, s.line);
        EXPECT_EQ(t.last_output, s.output) << s.line;
        EXPECT_EQ(t.last_error, s.error) << s.line;
    }
    // Long text is cut to 479 characters, the same limit that shows up in the generator's failure
    // message.
    child_output_track_error(&t, std::string(2000, 'x'));
    EXPECT_EQ(t.last_output.size(), 479u);
}

}  // namespace
