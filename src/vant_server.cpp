// The server's entry point (placeholder).
int main() { return 1; }
