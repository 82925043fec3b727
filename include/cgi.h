// The CGI/1.1 gateway: the environment vector of a program, and the running of
// one program per request over two pipes with its output relayed to the client.
#pragma once

#include "parse.h"

struct CGI_envp {
    char* envp[21];  // name=value heap strings, entry `size` is null
    int size;
};

struct CGI {
    int in;   // parent's read end of the program's standard output
    int out;  // parent's write end of the program's standard input
};

CGI_envp* new_cgi_envp(void);
int fill_cgi_envp(CGI_envp* cgi_envp, const char* name, const char* value);
void free_cgi_envp(CGI_envp* cgi_envp);
char* get_cgi_query(char* req_path);
char* get_header(Request* request, const char* name);

CGI* new_cgi(char** argv, CGI_envp* cgi_envp, char* buffer, const char* POST_BODY);
void free_cgi(CGI* cgi);

// Runs the program a GET or POST under "/cgi/" names and relays its answer to
// client_sock through buf (the connection's 29999-byte buffer).
// Returns 0 when the program's output was relayed, non-zero when the answer was
// an error (404, 500) or nothing could be sent: the connection should then end.
int handle_cgi(Request* request, char* buf, int client_sock);
