// ledrin: the console program over the core library. main sets up what the library needs for a
// program and exits with the status of that set-up; it has nothing to set up yet.

int main() { return 0; }
