// Placeholder until the block editor lands.
int main() { return 1; }
