/* An empty program linked (by CMake, without --as-needed) against every
 * library that usage-statistics links: running it costs the loading,
 * relocation and constructors of those libraries, and nothing of our code. */
int main(void) {
    return 0;
}
