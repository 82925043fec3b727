// filedump: loads the sample site's header image the way the server loads a file
// body (seek to the end, rewind, one read) and prints the byte count, then the
// bytes as a string, which stops at the first NUL.
#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef VANT_SOURCE_DIR
#error "VANT_SOURCE_DIR must name the project directory, ending in /"
#endif

namespace {

constexpr const char* DUMP_PATH = VANT_SOURCE_DIR "static_site/images/vant_header.png";
constexpr int BUFFER_SIZE = 30000;
char buffer[BUFFER_SIZE];

int fail(const char* what) {
    fprintf(stderr, "filedump: cannot %s %s: %s\n", what, DUMP_PATH, strerror(errno));
    return 1;
}

}  // namespace

int main() {
    FILE* file = fopen(DUMP_PATH, "re");
    if (file == nullptr) return fail("open");
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
    if (size < 0) {
        int err = fail("take the size of");
        fclose(file);
        return err;
    }
    rewind(file);
    // At most one byte less than the buffer, so the closing NUL always fits.
    size_t want = size < BUFFER_SIZE - 1 ? static_cast<size_t>(size) : BUFFER_SIZE - 1;
    int count = static_cast<int>(fread(buffer, 1, want, file));
    if (ferror(file)) {
        int err = fail("read");
        fclose(file);
        return err;
    }
    fclose(file);
    buffer[count] = '\0';
    printf("%d\n", count);
    printf("%s", buffer);
    return 0;
}
