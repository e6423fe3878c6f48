#pragma once
// The test's end of tapisim's control connection: tapisim connects to the port named in TAPISIM_PORT,
// reports every TAPI call of the program as a line and takes commands that play the provider's side.
#include <string>
#include <vector>

class TapiSimPeer {
public:
    TapiSimPeer();
    ~TapiSimPeer();
    TapiSimPeer(const TapiSimPeer&) = delete;
    TapiSimPeer& operator=(const TapiSimPeer&) = delete;

    int port() const { return _port; }
    // Takes the next program's connection; the lines of an earlier one are dropped.
    bool accept(int timeoutSeconds = 120);

    // The next report line, from the last one found on, that contains text; "" after the time-out.
    std::string expect(const std::string& text, int timeoutSeconds = 60);
    // Sends a command.
    void send(const std::string& command);
    // Sends a command and waits until tapisim has carried it out.
    std::string command(const std::string& command);
    // Waits until everything the program did so far was reported; returns the lines since the last mark.
    std::vector<std::string> sync();
    // Report lines since the last mark that contain text.
    int countSinceMark(const std::string& text) const;
    // Later counts start here.
    void mark() { _mark = _lines.size(); }

    // A field "name=value" of a report line.
    static std::string field(const std::string& line, const std::string& name);

private:
    bool readLine(int timeoutMilliseconds);

    int _listener = -1;
    int _connection = -1;
    int _port = 0;
    std::string _pending;
    std::vector<std::string> _lines;
    size_t _cursor = 0;
    size_t _mark = 0;
};
