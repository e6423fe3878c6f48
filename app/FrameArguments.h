#pragma once

class FArray;
class FString;

// The frame's switches on a program's command line: "-c <file>" (the last one counts), "-loadModules
// <list>" and "-svcId <number>/<name>" (the first one of each counts). Other arguments are the
// program's. The texts stay valid while the argument list and the current pool do.
struct FrameArguments {
    FString* configurationFile = nullptr;
    FString* modules = nullptr;
    // The service id's text after its first "/".
    FString* serviceName = nullptr;
};

// Reads the switches from the arguments, argument 0 being the program. A switch that is the last
// argument, and a first service id without "/", end the process with status 1 after their line
// on gLog.
FrameArguments readFrameArguments(FArray* arguments);
