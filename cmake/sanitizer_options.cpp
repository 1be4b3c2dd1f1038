// SPDX-License-Identifier: MIT
// Built into every executable of a sanitizer build (cmake/sanitizers.cmake):
// the runtime options, and suppressions for reports that come from Qt and the
// libraries below it, never from this program's own code. Each suppression
// names a library or a Qt function and says why it is there.

extern "C" {

const char *__asan_default_options()
{
    return "detect_leaks=1:check_initialization_order=1:strict_init_order=1"
           ":detect_stack_use_after_return=1:abort_on_error=0";
}

const char *__ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

// Tests compare what the programs print; the count of suppressed reports
// would be one more line on stderr.
const char *__lsan_default_options()
{
    return "print_suppressions=0";
}

const char *__lsan_default_suppressions()
{
    // Qt's offscreen platform (widget tests) creates its screen objects at
    // start-up and never deletes them: the leak is in the plugin's teardown.
    // libdbus keeps a buffer for the whole process once Qt's platform theme or
    // accessibility bridge has talked to the session bus; it is freed only by
    // dbus_shutdown(), which Qt never calls.
    // OpenSSL 3 keeps a random generator per thread, freed by a handler that
    // runs as the thread ends. Qt's network thread ends only while the process
    // exits, and when OpenSSL's own exit-time cleanup runs first that handler
    // never does (seen now and then on a loaded machine). The program never
    // calls OpenSSL itself: whatever it could leak is a Qt object, reported
    // with a stack of its own.
    // Qt's Wayland platform (the Wayland window test) leaves its input
    // device's data device and the libwayland-client proxies under it when
    // the connection closes at exit: the leak is in the plugin's teardown.
    return "leak:libqoffscreen.so\n"
           "leak:libdbus-1.so\n"
           "leak:libcrypto.so\n"
           "leak:libwayland-client.so\n"
           "leak:libQt5WaylandClient.so\n"
           "leak:libQt6WaylandClient.so\n";
}

#if defined(__SANITIZE_ADDRESS__)
// A leak report names the library it came from only while that library is
// still mapped. Qt unloads its plugins as the process ends, before
// LeakSanitizer looks, so the Wayland plugin's teardown leaks above came out
// as "<unknown module>", which no suppression can match. In these builds
// nothing is unloaded.
int dlclose(void *)
{
    return 0;
}
#endif

// Qt comes from the distribution, built without ThreadSanitizer: its own
// locking and the memcpy/malloc calls inside it are invisible or half-visible,
// which makes races out of Qt's internal hand-offs (its D-Bus thread, its
// network thread). ignore_noninstrumented_modules drops interceptor reports
// from uninstrumented libraries only; every access made by code compiled here,
// Qt's inline code included, is still checked.
const char *__tsan_default_options()
{
    return "halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1";
}

const char *__tsan_default_suppressions()
{
    return "";
}

} // extern "C"
