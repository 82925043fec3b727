// The reporting sites: every place that ends a line with its reporter fields
// ("[file] [line:N] [function]", or "[line:N] [function]" on the console) has
// one name here, with the file and function its lines print.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

enum class LogSite {
    request2respond,   // the dispatcher's answers
    file_status,       // a file whose status cannot be read
    respond_GET_200,   // a file found that cannot be served to GET
    respond_HEAD_200,  // the same for HEAD
    cgi_refuse,        // a program's output that cannot be answered
    cgi_cut,           // a program ended for the time limit
    cgi_start,         // a program that cannot be started
    cgi_child_start,   // the same, for the pipes and the process
    cgi_envp,          // the environment of a program
    cgi_handle,        // the gateway's own failures
    turn_dropped,      // an answer not taken within the turn
    log_init,          // the log sink's diagnostics, on standard output
    log_open,
    log_keep_lines,
    console_write,  // the server's own output dropped
    server_main,    // start-up and accept failures
};

struct LogSiteName {
    const char* file;  // base name of the source file the site reports from
    const char* func;  // the function name its lines print
};

// Indexed by LogSite, in its order.
inline constexpr LogSiteName kLogSites[] = {
    // clang-format off
    {"dispatch.cpp",   "request2respond"},
    {"respond.cpp",    "file_status"},
    {"respond.cpp",    "respond_GET_200"},
    {"respond.cpp",    "respond_HEAD_200"},
    {"cgi.cpp",        "refuse"},
    {"cgi.cpp",        "cut_program"},
    {"cgi.cpp",        "new_cgi"},
    {"cgi_child.cpp",  "new_cgi"},
    {"cgi_env.cpp",    "fill_cgi_envp"},
    {"cgi.cpp",        "handle_cgi_turn"},
    {"turn.cpp",       "turn_log_dropped"},
    {"log.cpp",        "LOG_Init"},
    {"log_ring.cpp",   "LOG_OpenLogFile"},
    {"log_ring.cpp",   "keep_whole_lines"},
    {"console.cpp",    "console_write"},
    {"vant_server.cpp", "main"},
    // clang-format on
};
static_assert(std::size(kLogSites) == static_cast<size_t>(LogSite::server_main) + 1,
              "one table row per site");

constexpr const LogSiteName& log_site(LogSite site) { return kLogSites[static_cast<int>(site)]; }

// True when `site` reports from the source file named `here`.
constexpr bool log_site_in(LogSite site, std::string_view here) {
    return std::string_view(log_site(site).file) == here;
}

namespace log_sites_detail {
// Not constexpr: reached only when a site is used outside its table file,
// which then fails to compile.
inline const LogSiteName& site_used_outside_its_file(LogSite site) { return log_site(site); }

consteval const LogSiteName& checked(LogSite site, std::string_view here) {
    return log_site_in(site, here) ? log_site(site) : site_used_outside_its_file(site);
}
}  // namespace log_sites_detail

// The reporter fields of a site, for LOG_TRAILER: file, the line of the
// statement that reports, function. A site named in another file than its
// table row says does not compile, so the table stays true as code moves.
#define LOG_AT(site)                                               \
    log_sites_detail::checked(site, __FILE_NAME__).file, __LINE__, \
        log_sites_detail::checked(site, __FILE_NAME__).func
// The function alone, and line and function, for the console diagnostics
// "[line:%d] [%s]".
#define LOG_FUNC_OF(site) log_sites_detail::checked(site, __FILE_NAME__).func
#define LOG_LINE_AT(site) __LINE__, LOG_FUNC_OF(site)
