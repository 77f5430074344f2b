// Entry point (placeholder until the entry point lands).
int main() { return 0; }
