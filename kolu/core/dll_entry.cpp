// The shared library's own translation unit; the modules come whole from
// their static libraries. The entry point does nothing on process and
// thread attach and detach and always reports success.
#ifdef _WIN32
extern "C" int __stdcall DllMain(void*, unsigned long, void*)
{
    return 1;
}
#endif
