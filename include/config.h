// The server's compiled-in settings: its port, the size of a connection's
// buffers, where files and programs are found, and the answer lines that more
// than one module sends. Each is defined here only.
#pragma once

#include <cstddef>
#include <string_view>

inline constexpr unsigned short kServerPort = 9999;

// A connection's receive buffer and the area lent to the dispatcher: the
// longest request (head and body) a connection carries.
inline constexpr int kConnectionBufSize = 29999;
// The longest body a record holds: the buffer less the NUL that ends it.
inline constexpr int kBodyMax = kConnectionBufSize - 1;

// The document root; a URI is joined to it as it stands.
inline constexpr char kDocRoot[] = "./static_site";
// URIs under this prefix name programs, found in kCgiDir.
inline constexpr std::string_view kCgiPrefix = "/cgi/";
inline constexpr char kCgiDir[] = "./cgi/";

// A file's path: the document root and the longest URI, with room to spare.
inline constexpr size_t kPathSize = 4196;

// The status line of every file or program that cannot be served.
inline constexpr std::string_view kStatusLine404 = "HTTP/1.1 404 Not Found\r\n";
// The last header line of every answer after which the server closes the
// connection: the client sees where the answer ends without waiting for the close.
inline constexpr std::string_view kConnectionClose = "Connection: close\r\n";
