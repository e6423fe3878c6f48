/* A loadable module built only for the tests. Its behaviour is chosen through environment
 * variables read at every hook call, so one library serves every scenario. Each name may also be
 * given as <module name>_<suffix> (testmod_alpha_START_RESULT) for one module alone:
 *   TESTMOD_INIT_RESULT, TESTMOD_START_RESULT, TESTMOD_STOP_RESULT, TESTMOD_SHUTDOWN_RESULT
 *       results of the hooks (default 0)
 *   TESTMOD_ERROR_TEXT        what mod_last_error answers (null when unset)
 *   TESTMOD_START_SECONDS, TESTMOD_STOP_SECONDS   seconds announced by mod_start, mod_stop
 *   TESTMOD_START_REPORT, TESTMOD_STOP_REPORT     state reported from mod_start (default
 *       MODULE_STARTED) and mod_stop (default MODULE_STOPPED); 0 reports nothing
 *   TESTMOD_WATCH_PIPE        when set, mod_start opens a pipe and watches its reading end (every
 *       report reads what is there and asks for the next one) and, once, its writing end;
 *       mod_stop stops watching and closes it. On Windows, where the loop watches sockets only, a
 *       connected pair of loopback sockets stands in for the pipe.
 * Every hook call is printed to standard output and counted in the control block. */
#include "modules/telelink_module.h"
#include "tests/modules/TestModuleControl.h"

#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#include <string.h>
#include <winsock2.h>

static int openPipe(int32_t ends[2]) {
    WSADATA data;
    struct sockaddr_in address;
    int length = (int)sizeof address;
    SOCKET listener;
    SOCKET writer;
    SOCKET reader = INVALID_SOCKET;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return -1;
    }
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    writer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener != INVALID_SOCKET && writer != INVALID_SOCKET &&
        bind(listener, (struct sockaddr*)&address, length) == 0 && listen(listener, 1) == 0 &&
        getsockname(listener, (struct sockaddr*)&address, &length) == 0 &&
        connect(writer, (struct sockaddr*)&address, length) == 0) {
        reader = accept(listener, NULL, NULL);
    }
    closesocket(listener);
    if (reader == INVALID_SOCKET) {
        closesocket(writer);
        WSACleanup();
        return -1;
    }
    ends[0] = (int32_t)reader;
    ends[1] = (int32_t)writer;
    return 0;
}

static long readFrom(int32_t end, char* buffer, int32_t size) {
    return recv((SOCKET)end, buffer, size, 0);
}

static void closeEnds(int32_t readEnd, int32_t writeEnd) {
    closesocket((SOCKET)readEnd);
    closesocket((SOCKET)writeEnd);
    WSACleanup();
}
#else
#include <unistd.h>

static int openPipe(int32_t ends[2]) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    ends[0] = fds[0];
    ends[1] = fds[1];
    return 0;
}

static long readFrom(int32_t end, char* buffer, int32_t size) {
    return (long)read(end, buffer, (size_t)size);
}

static void closeEnds(int32_t readEnd, int32_t writeEnd) {
    close(readEnd);
    close(writeEnd);
}
#endif

#ifndef TESTMOD_NAME
#define TESTMOD_NAME "testmod"
#endif

static TestModuleControl control = {.pipeRead = -1, .pipeWrite = -1};

MODULE_EXPORT TestModuleControl* testmod_control(void) {
    return &control;
}

/* The module's own variable (<module name>_<suffix>) wins over the shared one (TESTMOD_<suffix>). */
static const char* lookup(const char* suffix) {
    char name[96];
    const char* value;
    snprintf(name, sizeof name, "%s_%s", TESTMOD_NAME, suffix);
    value = getenv(name);
    if (value == NULL) {
        snprintf(name, sizeof name, "TESTMOD_%s", suffix);
        value = getenv(name);
    }
    return value;
}

static int32_t setting(const char* suffix, int32_t fallback) {
    const char* value = lookup(suffix);
    return value != NULL ? (int32_t)atoi(value) : fallback;
}

static void trace(const char* hook) {
    printf("testmod " TESTMOD_NAME ": %s\n", hook);
    fflush(stdout);
}

MODULE_EXPORT int32_t mod_init(ModuleHandle handle, ModuleServices services) {
    const char* probe;
    control.handle = handle;
    control.services = services;
    control.initCalls++;
    probe = services.get_config_value(handle, "moduleProbe");
    printf("testmod " TESTMOD_NAME ": mod_init moduleProbe=%s\n", probe != NULL ? probe : "<null>");
    fflush(stdout);
    return setting("INIT_RESULT", 0);
}

static int32_t announce(const char* hook, int32_t* seconds, const char* prefix, int32_t defaultReport) {
    char name[64];
    int32_t result;
    int32_t report;
    trace(hook);
    snprintf(name, sizeof name, "%s_RESULT", prefix);
    result = setting(name, 0);
    snprintf(name, sizeof name, "%s_SECONDS", prefix);
    *seconds = setting(name, 0);
    snprintf(name, sizeof name, "%s_REPORT", prefix);
    report = setting(name, defaultReport);
    if (result == 0 && report != 0) {
        control.services.report_state(control.handle, report);
    }
    return result;
}

static int32_t pipeReadable(int32_t fd, void* userData) {
    long count;
    int32_t room = (int32_t)sizeof control.received - 1 - control.receivedLength;
    control.readCalls++;
    control.userDataMismatches += userData != &control.received;
    count = readFrom(fd, control.received + control.receivedLength, room);
    if (count > 0) {
        control.receivedLength += (int32_t)count;
    }
    /* One report per request: ask for the next one. */
    return control.services.add_fd_for_read(control.handle, fd, pipeReadable, userData);
}

static int32_t pipeWritable(int32_t fd, void* userData) {
    (void)fd;
    control.writeCalls++;
    control.userDataMismatches += userData != &control.writeCalls;
    return 0;
}

static int32_t watchPipe(void) {
    int32_t ends[2];
    if (openPipe(ends) != 0) {
        return -1;
    }
    control.pipeRead = ends[0];
    control.pipeWrite = ends[1];
    if (control.services.add_fd_for_read(control.handle, ends[0], pipeReadable, &control.received) != 0) {
        return -1;
    }
    return control.services.add_fd_for_write(control.handle, ends[1], pipeWritable, &control.writeCalls);
}

static void closePipe(void) {
    if (control.pipeRead < 0) {
        return;
    }
    control.services.remove_fd(control.handle, control.pipeRead);
    control.services.remove_fd(control.handle, control.pipeWrite);
    closeEnds(control.pipeRead, control.pipeWrite);
    control.pipeRead = -1;
    control.pipeWrite = -1;
}

MODULE_EXPORT int32_t mod_start(int32_t* seconds) {
    control.startCalls++;
    if (lookup("WATCH_PIPE") != NULL && watchPipe() != 0) {
        return -1;
    }
    return announce("mod_start", seconds, "START", MODULE_STARTED);
}

MODULE_EXPORT int32_t mod_stop(int32_t* seconds) {
    control.stopCalls++;
    closePipe();
    return announce("mod_stop", seconds, "STOP", MODULE_STOPPED);
}

MODULE_EXPORT int32_t mod_shutdown(void) {
    control.shutdownCalls++;
    trace("mod_shutdown");
    return setting("SHUTDOWN_RESULT", 0);
}

#ifndef TESTMOD_WITHOUT_LAST_ERROR
MODULE_EXPORT const char* mod_last_error(void) {
    return lookup("ERROR_TEXT");
}
#endif
