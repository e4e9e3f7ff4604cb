/* The bare cost of a process: exec, libc's start-up and exit, nothing else. */
int main(void) {
    return 0;
}
