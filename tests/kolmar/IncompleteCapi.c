/* A CAPI library with every entry but the one left out; none of them does anything. */

#ifdef _WIN32

/* capi2032.dll's entries: the binding only looks them up by name. */
#define CAPI_ENTRY(name)                                                                                     \
    __declspec(dllexport) unsigned long __stdcall name(void) {                                               \
        return 0x1009;                                                                                       \
    }

CAPI_ENTRY(CAPI_REGISTER)
#ifndef WITHOUT_RELEASE
CAPI_ENTRY(CAPI_RELEASE)
#endif
CAPI_ENTRY(CAPI_PUT_MESSAGE)
CAPI_ENTRY(CAPI_GET_MESSAGE)
CAPI_ENTRY(CAPI_WAIT_FOR_SIGNAL)
CAPI_ENTRY(CAPI_GET_MANUFACTURER)
CAPI_ENTRY(CAPI_GET_VERSION)
#ifndef WITHOUT_SERIAL_NUMBER
CAPI_ENTRY(CAPI_GET_SERIAL_NUMBER)
#endif
CAPI_ENTRY(CAPI_GET_PROFILE)
CAPI_ENTRY(CAPI_INSTALLED)

#else
unsigned capi20_register(unsigned a, unsigned b, unsigned c, unsigned* id) {
    (void)a;
    (void)b;
    (void)c;
    *id = 0;
    return 0x1009;
}
#ifndef WITHOUT_RELEASE
unsigned capi20_release(unsigned id) {
    (void)id;
    return 0;
}
#endif
unsigned capi20_put_message(unsigned id, unsigned char* m) {
    (void)id;
    (void)m;
    return 0x1009;
}
unsigned capi20_get_message(unsigned id, unsigned char** m) {
    (void)id;
    (void)m;
    return 0x1009;
}
unsigned capi20_waitformessage(unsigned id, void* t) {
    (void)id;
    (void)t;
    return 0x1009;
}
unsigned char* capi20_get_manufacturer(unsigned c, unsigned char* b) {
    (void)c;
    return b;
}
unsigned char* capi20_get_version(unsigned c, unsigned char* b) {
    (void)c;
    return b;
}
#ifndef WITHOUT_SERIAL_NUMBER
unsigned char* capi20_get_serial_number(unsigned c, unsigned char* b) {
    (void)c;
    return b;
}
#endif
unsigned capi20_get_profile(unsigned c, unsigned char* b) {
    (void)c;
    (void)b;
    return 0x1009;
}
unsigned capi20_isinstalled(void) {
    return 0x1009;
}
int capi20_fileno(unsigned id) {
    (void)id;
    return -1;
}

#endif
