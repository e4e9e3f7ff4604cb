/* An empty program linked (by CMake, without --as-needed) against exactly the
 * C libraries that usage-statistics must use: GLib, libsystemd, libnrvlog and
 * libtellu. Running it costs the loading, relocation and constructors of
 * those libraries, and nothing of our code. */
int main(void) {
    return 0;
}
