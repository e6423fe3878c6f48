/* A CAPI library with every entry but the one left out; none of them does anything. */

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
