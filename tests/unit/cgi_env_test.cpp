// The CGI environment: the vector's bounds, the query and header lookups, and the
// exact variable list a program receives for each kind of request.
#include "cgi_test_support.h"

using cgi_test::CgiTest;
using cgi_test::probe_lines;
using cgi_test::TestRequest;
using Lines = std::vector<std::string>;

// The stages build on one another: two entries go in first, the loop then fills the rest, and the
// final call meets a full vector.
TEST_F(CgiTest, EnvpFillsCopiesAndStaysTerminatedUpToCapacity) {
    CGI_envp* e = new_cgi_envp();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, 0);
    EXPECT_EQ(e->envp[0], nullptr);

    std::string value = "b=c";  // everything after the first '=' is the value
    ASSERT_EQ(fill_cgi_envp(e, "A", value.c_str()), 0);
    // Overwriting the source string shows that the entry holds its own copy: envp[0] must still
    // read A=b=c.
    value = "changed";
    ASSERT_EQ(fill_cgi_envp(e, "EMPTY", ""), 0);
    EXPECT_STREQ(e->envp[0], "A=b=c");
    EXPECT_STREQ(e->envp[1], "EMPTY=");
    EXPECT_EQ(e->envp[2], nullptr);

    // Two entries are already in, so counting from 2 makes the last call take slot
    // kCgiEnvpCapacity - 1. The same name goes in each time, so duplicates are neither merged nor
    // refused.
    for (int i = 2; i < kCgiEnvpCapacity; ++i) ASSERT_EQ(fill_cgi_envp(e, "V", "x"), 0) << i;
    EXPECT_EQ(e->size, kCgiEnvpCapacity);
    // The null sits at index kCgiEnvpCapacity, so the array needs one slot more than the entries
    // it accepts.
    EXPECT_EQ(e->envp[kCgiEnvpCapacity], nullptr);
    EXPECT_EQ(
        sandbox::mask(stdout_of([&] { EXPECT_EQ(fill_cgi_envp(e, "ONE_TOO_MANY", "x"), -1); })),
        "[ERROR]  Can not alloc envp for cgi.  [line:N] [fill_cgi_envp]\n");
    // A refused entry must leave the count and the terminator as they were, so the vector can
    // still be handed to a program.
    EXPECT_EQ(e->size, kCgiEnvpCapacity);
    EXPECT_EQ(e->envp[kCgiEnvpCapacity], nullptr);
    free_cgi_envp(e);
}

TEST(CgiEnvp, QueryIsTheTextAfterTheFirstQuestionMark) {
    struct Case {
        const char* path;
        const char* query;  // null: no query
    } const cases[] = {
        {"./cgi/prog", nullptr},           {"./cgi/prog?", ""}, {"./cgi/prog?a?b", "a?b"},
        {"./cgi/form?x=1&y=2", "x=1&y=2"}, {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The lookup gets a writable copy. Comparing that copy with c.path afterwards would reveal
        // a NUL written over the '?'.
        std::string path = c.path;
        const char* q = get_cgi_query(path.data());
        // Null and empty are different answers. The environment test below relies on it:
        // /cgi/probe yields no QUERY_STRING at all, while /cgi/probe? yields an empty one.
        if (c.query == nullptr) {
            EXPECT_EQ(q, nullptr);
        } else {
            ASSERT_NE(q, nullptr);
            EXPECT_STREQ(q, c.query);
        }
        EXPECT_EQ(path, c.path);  // the lookup leaves the path alone
    }
}

TEST(CgiEnvp, HeaderLookupIgnoresLetterCaseAndTakesTheFirstMatch) {
    TestRequest r("GET", "/cgi/p",
                  {{"accept", "lower"}, {"COOKIE", "First"}, {"Cookie", "second"}});
    EXPECT_STREQ(get_header(r.get(), "Accept"), "lower");
    EXPECT_STREQ(get_header(r.get(), "ACCEPT"), "lower");
    EXPECT_STREQ(get_header(r.get(), "Cookie"), "First");
    // Near misses: a trailing blank, a mere prefix and a name that only begins like a stored one
    // must not match, so the whole name counts.
    EXPECT_EQ(get_header(r.get(), "Cookie "), nullptr);
    EXPECT_EQ(get_header(r.get(), "Cooki"), nullptr);
    EXPECT_EQ(get_header(r.get(), "Accept-Charset"), nullptr);
    // Without headers the record holds a null array and a count of 0, which the lookup must
    // accept.
    TestRequest none("GET", "/cgi/p");
    EXPECT_EQ(get_header(none.get(), "Cookie"), nullptr);
}

// The variables every request gets, around the rows that depend on it.
Lines expected_env(const char* content_length, const char* method, const Lines& query,
                   const char* uri, const Lines& accept = {}, const Lines& late = {},
                   const char* addr = "127.0.0.1") {
    // The order of the inserts is the expected order, because the test compares whole vectors:
    // query follows REQUEST_METHOD, accept stands between SERVER_PORT and SERVER_PROTOCOL, and
    // late comes after REQUEST_URI.
    Lines env = {std::string("CONTENT_LENGTH=") + content_length,
                 std::string("REQUEST_METHOD=") + method};
    env.insert(env.end(), query.begin(), query.end());
    // SCRIPT_NAME leaves the query out, whereas REQUEST_URI keeps it, as in /cgi/probe?q=1.
    env.insert(env.end(), {"SCRIPT_NAME=./cgi/probe", "SERVER_PORT=9999"});
    env.insert(env.end(), accept.begin(), accept.end());
    env.insert(env.end(),
               {"SERVER_PROTOCOL=HTTP/1.1", "SERVER_NAME=Vant/1.0", "SERVER_SOFTWARE=Vant/1.0",
                "GATEWAY_INTERFACE=CGI/1.1", std::string("REMOTE_ADDR=") + addr,
                std::string("REMOTE_HOST=") + addr, std::string("REQUEST_URI=") + uri});
    env.insert(env.end(), late.begin(), late.end());
    return env;
}

TEST_F(CgiTest, ProgramReceivesExactlyTheRequestsVariablesInOrder) {
    add_probe();
    // This goes into the test process's own environment. If a program inherited that, the probe
    // would report one extra line and the exact comparison would fail.
    setenv("VANT_SERVER_OWN", "must not leak", 1);

    // Nine headers go in and eight variables come out: Host has no row in all_env.
    TestRequest all_headers("GET", "/cgi/probe?q=1",
                            {{"Accept", "text/html"},
                             {"Referer", "http://x/"},
                             {"Accept-Encoding", "gzip"},
                             {"Accept-Language", "en"},
                             {"Accept-Charset", "utf-8"},
                             {"Cookie", "k=v"},
                             {"User-Agent", "probe/1"},
                             {"Connection", "keep-alive"},
                             {"Host", "not passed on"}});
    const Lines all_env =
        expected_env("0", "GET", {"QUERY_STRING=q=1"}, "/cgi/probe?q=1", {"HTTP_ACCEPT=text/html"},
                     {"HTTP_REFERER=http://x/", "HTTP_ACCEPT_ENCODING=gzip",
                      "HTTP_ACCEPT_LANGUAGE=en", "HTTP_ACCEPT_CHARSET=utf-8", "HTTP_COOKIE=k=v",
                      "HTTP_USER_AGENT=probe/1", "HTTP_CONNECTION=keep-alive"});
    // expected_env always adds 11 rows; one query, one accept and seven late rows bring them to
    // 20. A variable added to kCgiVariables fails here until this request covers it.
    ASSERT_EQ(all_env.size(), std::size(kCgiVariables));  // every variable there is

    struct Case {
        const char* desc;
        TestRequest request;
        // In the POST case the body y=2&z has five bytes, hence CONTENT_LENGTH=5 and
        // QUERY_STRING=y=2&z; the URI's x=1 shows up only in REQUEST_URI.
        Lines env;
        const char* client = "127.0.0.1";
    } cases[] = {
        {"GET without a query", TestRequest("GET", "/cgi/probe"),
         expected_env("0", "GET", {}, "/cgi/probe")},
        {"GET with an empty query", TestRequest("GET", "/cgi/probe?"),
         expected_env("0", "GET", {"QUERY_STRING="}, "/cgi/probe?")},
        {"GET whose query holds a second '?'", TestRequest("GET", "/cgi/probe?a?b"),
         expected_env("0", "GET", {"QUERY_STRING=a?b"}, "/cgi/probe?a?b")},
        {"POST passes its body, not the URI's query",
         TestRequest("POST", "/cgi/probe?x=1").body("y=2&z"),
         expected_env("5", "POST", {"QUERY_STRING=y=2&z"}, "/cgi/probe?x=1")},
        {"POST without a body", TestRequest("POST", "/cgi/probe"),
         expected_env("0", "POST", {}, "/cgi/probe")},
        {"header names match in any letter case; values as sent",
         TestRequest("GET", "/cgi/probe",
                     {{"accept", "a/B"}, {"user-AGENT", "Mixed Case"}, {"COOKIE", "K=v"}}),
         expected_env("0", "GET", {}, "/cgi/probe", {"HTTP_ACCEPT=a/B"},
                      {"HTTP_COOKIE=K=v", "HTTP_USER_AGENT=Mixed Case"})},
        {"the first of two Cookie lines, '=' kept in the value",
         TestRequest("GET", "/cgi/probe", {{"Cookie", "a=b=c"}, {"Cookie", "second"}}),
         expected_env("0", "GET", {}, "/cgi/probe", {}, {"HTTP_COOKIE=a=b=c"})},
        {"a query and all eight headers: twenty variables", all_headers, all_env},
        {"the address is the client's own", TestRequest("GET", "/cgi/probe"),
         expected_env("0", "GET", {}, "/cgi/probe", {}, {}, "127.0.0.2"), "127.0.0.2"},
        {"plain GET after the others", TestRequest("GET", "/cgi/probe"),
         expected_env("0", "GET", {}, "/cgi/probe")},
    };
    // The loop variable is not const because TestRequest::get() writes the header and body
    // pointers into the record on each call. That also makes the copied all_headers point at its
    // own storage.
    for (Case& c : cases) {
        SCOPED_TRACE(c.desc);
        const auto out = run(c.request.get(), c.client);
        EXPECT_EQ(out.result, 1) << "the probe's answer has no length: the close ends it";
        // Comparing whole vectors catches a missing, extra or misplaced variable alike.
        EXPECT_EQ(probe_lines(out.wire, "env"), c.env);
        // The path is the only argument, even when the URI carries a query.
        EXPECT_EQ(probe_lines(out.wire, "arg"), Lines{"./cgi/probe"});
        EXPECT_EQ(out.stdout_text, "");
    }
    // The variable belongs to the whole process, so it is removed before other tests start
    // programs.
    unsetenv("VANT_SERVER_OWN");
}
