// File dump tool (placeholder).
int main() { return 0; }
