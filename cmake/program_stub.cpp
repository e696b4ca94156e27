// Placeholder entry point until the capture program's own main is linked in.
int main() { return 0; }
