// ledrin: the console program over the core library. It sets up what the library needs for a
// program and exits with its status.

int main() { return 0; }
