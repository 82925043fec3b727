// Tests of the request scanner: byte strings to token sequences, the class of
// every byte value, chunked input and restarting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parsing_state.h"
#include "sandbox.h"

extern int yyleng;

namespace {

// Installs bytes as the scanner's input, as the parse entry does.
void install(std::string& bytes) {
    set_parsing_options(bytes.data(), bytes.size(), nullptr);
    yyrestart(nullptr);
    text_arena_reset();
}

// One token written compactly: a token character as itself, "#d" for a digit
// of value d, "s:c" for a separator, ". / : \\" for their tokens, SP, CRLF,
// CTL, LWS<length>, WS[bytes]. A fixed-value token with a wrong value is
// marked "!".
std::string show(int token) {
    auto fixed = [](const char* name, int want) {
        return std::string(name) + (yylval.i == want ? "" : "!");
    };
    switch (token) {
        case t_token_char:
            return std::string(1, static_cast<char>(yylval.i));
        case t_digit:
            return std::string("#") + std::to_string(yylval.i);
        case t_separators:
            return std::string("s:") + static_cast<char>(yylval.i);
        case t_dot:
            return fixed(".", '.');
        case t_slash:
            return fixed("/", '/');
        case t_colon:
            return fixed(":", ':');
        case t_backslash:
            return fixed("\\", '\\');
        case t_sp:
            return fixed("SP", ' ');
        case t_crlf:
            return "CRLF";
        case t_ctl:
            return "CTL";
        case t_lws:
            return std::string("LWS") + std::to_string(yyleng);
        case t_ws:
            return std::string("WS[").append(text_view(yylval.str)) + "]";
        default:
            return std::string("?") + std::to_string(token);
    }
}

// Scans bytes to their end (at most 100 tokens) and shows the token sequence.
std::string scan(std::string bytes) {
    install(bytes);
    std::string out;
    for (int k = 0; k < 100; ++k) {
        int token = yylex();
        if (token == 0) break;
        if (!out.empty()) out += ' ';
        out += show(token);
    }
    return out;
}

struct Case {
    const char* desc;
    std::string bytes;
    const char* tokens;
};

TEST(Lexer, TokenSequences) {
    using namespace std::string_literals;
    const Case cases[] = {
        {"request line", "GET / HTTP/1.1\r\n", "G E T SP / SP H T T P / #1 . #1 CRLF"},
        {"two SP are one run", "  ", "WS[  ]"},
        {"one HT is a run", "\t", "WS[\t]"},
        {"SP HT is one run", " \t", "WS[ \t]"},
        {"SP before a letter", " a", "SP a"},
        {"SP at the end", "a ", "a SP"},
        {"folded line start", "\r\n ", "LWS3"},
        {"folded line takes the whole run", "\r\n\t\tx", "LWS4 x"},
        {"blank line", "\r\n\r\n", "CRLF CRLF"},
        {"blank line before a body that starts with SP", "\r\n\r\n x", "CRLF CRLF SP x"},
        {"blank line before a body that starts with HT", "\r\n\r\n\tx", "CRLF CRLF WS[\t] x"},
        {"three line ends", "\r\n\r\n\r\n", "CRLF CRLF CRLF"},
        {"CR before CR LF", "\r\r\n", "CTL CRLF"},
        {"LF alone", "\n", "CTL"},
        {"CR at the end", "a\r", "a CTL"},
        {"CR before a letter", "\ra", "CTL a"},
        {"digits one by one", "123", "#1 #2 #3"},
        {"NUL inside the input", "a\0b"s, "a CTL b"},
        {"control bytes", "\x01\x08\x0b\x0c\x0e\x1f\x7f", "CTL CTL CTL CTL CTL CTL CTL"},
        {"separators", "\"(),;<=>?@[]{}",
         "s:\" s:( s:) s:, s:; s:< s:= s:> s:? s:@ s:[ s:] s:{ s:}"},
        {"token characters", "!#$%&'*+-^_`|~Az", "! # $ % & ' * + - ^ _ ` | ~ A z"},
        {"colon, dot, backslash", "a:b.c\\", "a : b . c \\"},
        {"empty input", "", ""},
        {"header line", "Host: a:80\r\n", "H o s t : SP a : #8 #0 CRLF"},
        {"request line (sentinel)", "GET / HTTP/1.1\r\n", "G E T SP / SP H T T P / #1 . #1 CRLF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        EXPECT_EQ(scan(c.bytes), c.tokens);
    }
}

// Bytes 128-255 are always passed through; they are skipped only in a header
// value (after a header line's colon), and a control byte everywhere else,
// where skipping them would change what the request names.
TEST(Lexer, HighBytesAreEchoedAndSkippedOnlyInValues) {
    const Case cases[] = {
        {"in the request line", "/caf\xc3\xa9 x\xff", "/ c a f CTL CTL SP x CTL"},
        {"in a header value", "GET\r\nN: caf\xc3\xa9 x\xff:\r\n",
         "G E T CRLF N : SP c a f SP x :"
         " CRLF"},
        {"in a header name", "GET\r\nN\xff: v\r\n", "G E T CRLF N CTL : SP v CRLF"},
        {"a line of them", "GET\r\n\xff\xfe\r\n", "G E T CRLF CTL CTL CRLF"},
        {"the next line has its own colon", "GET\r\nA: \x80\r\n\x80: v\r\n",
         "G E T CRLF A : SP CRLF CTL : SP v CRLF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        sandbox::CaptureStdout out;
        std::string tokens = scan(c.bytes);
        std::string echoed = out.finish();
        EXPECT_EQ(tokens, c.tokens);
        std::string high;
        for (char ch : c.bytes) {
            if (static_cast<unsigned char>(ch) >= 128) high += ch;
        }
        EXPECT_EQ(echoed, high);
    }
}

// The byte classes as the request language defines them.
std::string class_of(int b) {
    if (b == 0 || (b >= 1 && b <= 8) || b == 11 || b == 12 || (b >= 14 && b <= 31) || b == 127) {
        return "CTL";
    }
    if (b == '\t') return "WS[\t]";
    if (b == '\n' || b == '\r') return "CTL";
    if (b == ' ') return "SP";
    if (b >= '0' && b <= '9') return std::string("#") + std::to_string(b - '0');
    if (b >= 128) return "CTL";  // alone, it stands in a request line
    std::string_view separators = "\"(),;<=>?@[]{}";
    if (separators.find(static_cast<char>(b)) != std::string_view::npos) {
        return std::string("s:") + static_cast<char>(b);
    }
    if (b == '.' || b == '/' || b == ':' || b == '\\') return std::string(1, static_cast<char>(b));
    return std::string(1, static_cast<char>(b));  // token character
}

TEST(Lexer, EveryByteFallsInItsClass) {
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(std::string("byte ") + std::to_string(b));
        sandbox::CaptureStdout out;
        std::string tokens = scan(std::string(1, static_cast<char>(b)));
        std::string echoed = out.finish();
        EXPECT_EQ(tokens, class_of(b));
        EXPECT_EQ(echoed, b >= 128 ? std::string(1, static_cast<char>(b)) : "");
    }
}

TEST(Lexer, TakesInputInChunksOf8192) {
    std::string bytes(20000, 'a');
    install(bytes);
    ASSERT_EQ(yylex(), t_token_char);
    EXPECT_EQ(parsing_offset, 8192);
    int tokens = 1;
    while (yylex() != 0 && tokens < 30000) ++tokens;
    EXPECT_EQ(tokens, 20000);
    EXPECT_EQ(parsing_offset, 20000);
    EXPECT_EQ(yylex(), 0);  // stays at the end
    EXPECT_EQ(yylex(), 0);
}

TEST(Lexer, TokenSpanningChunksIsWhole) {
    std::string bytes = std::string(5000, 'a') + std::string(8000, ' ') + "b";
    install(bytes);
    for (int k = 0; k < 5000; ++k) ASSERT_EQ(yylex(), t_token_char);
    ASSERT_EQ(yylex(), t_ws);
    EXPECT_EQ(text_view(yylval.str), std::string(8000, ' '));
    EXPECT_EQ(yylex(), t_token_char);
    EXPECT_EQ(yylex(), 0);
}

TEST(Lexer, OverlongWhiteSpaceRunIsNotStored) {
    std::string bytes = std::string("a") + std::string(8192, '\t') + "b";
    install(bytes);
    ASSERT_EQ(yylex(), t_token_char);
    ASSERT_EQ(yylex(), t_ws);
    EXPECT_EQ(yylval.str.len, text_overlong);
    EXPECT_EQ(yylex(), t_token_char);

    std::string longest = std::string("a") + std::string(8191, '\t');
    install(longest);
    yylex();
    ASSERT_EQ(yylex(), t_ws);
    EXPECT_EQ(yylval.str.len, 8191u);
}

TEST(Lexer, RestartDiscardsBufferedInput) {
    std::string first = "GET / HTTP/1.1\r\n";
    install(first);
    ASSERT_EQ(yylex(), t_token_char);  // the rest of first is buffered now
    std::string second = "XY";
    install(second);
    EXPECT_EQ(parsing_offset, 0);
    EXPECT_EQ(yylex(), t_token_char);
    EXPECT_EQ(yylval.i, 'X');
    EXPECT_EQ(yylex(), t_token_char);
    EXPECT_EQ(yylval.i, 'Y');
    EXPECT_EQ(yylex(), 0);

    // A scanner that reached the end of one input reads the next one.
    std::string third = "Z";
    install(third);
    EXPECT_EQ(yylex(), t_token_char);
    EXPECT_EQ(yylval.i, 'Z');
}

TEST(Lexer, NoMoreInputAfterTheEnd) { EXPECT_NE(yywrap(), 0); }

}  // namespace
