// Placeholder until the frame program lands.
int main() { return 0; }
